/*
 * Checks the search order for certificate authorities on a made-up file system. Each row of kCases
 * says which inputs are set and which files and directories exist; the test builds them under a
 * fresh TempRoot, passes that root to findTrustStore() and compares the store or the whole error
 * text. A second test pins the list of system bundles itself, on which the rows and kAllTried
 * depend.
 */
#include "https/trust_store.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// A temporary root holding the bundles of a case.
class TempRoot {
 public:
  TempRoot() {
    // mkdtemp overwrites the X's in place, so it needs a writable string of our own.
    std::string pattern = (fs::temp_directory_path() / "trust-store.XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempRoot() {
    // The overload with an error code reports a failed removal there instead of throwing, which a
    // destructor must not do.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const std::string& path() const { return path_; }
  // Names start with a slash and are joined as strings; the path operator / would take such a name
  // as absolute and drop the root.
  void addFile(const std::string& name) const {
    fs::create_directories(fs::path(path_ + name).parent_path());
    // The content does not matter, as the search looks only at the file's type. The temporary
    // stream closes at the end of the statement, so the file is complete before the search.
    std::ofstream(path_ + name) << "-----BEGIN CERTIFICATE-----\n";
  }
  void addDirectory(const std::string& name) const { fs::create_directories(path_ + name); }

 private:
  std::string path_;
};

// One row: the inputs of findTrustStore(), what exists under the root, and the expected outcome.
// The defaults describe an empty system with nothing set, so a row can leave out what it does not
// use.
struct Case {
  const char* name = "";
  const char* caBundle = "";
  const char* certFile = nullptr;  // nullptr: not set
  const char* certDir = nullptr;
  std::vector<std::string> files{};        // created under the root
  std::vector<std::string> directories{};  // created under the root
  // Expected: the file and directory, a leading "/etc" taken as under the root;
  // or, when failing, the error.
  std::string file{};
  // Compared as it stands, since directories come from SSL_CERT_DIR and never get the root.
  std::string directory{};
  bool fails = false;
};

// Lacks the ROOT of its first path; the test puts it in front before replacing the marks.
const std::string kAllTried =
    "/etc/ssl/certs/ca-certificates.crt, ROOT/etc/pki/tls/certs/ca-bundle.crt, "
    "ROOT/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem, ROOT/etc/ssl/ca-bundle.pem, "
    "ROOT/etc/ssl/cert.pem";

// Rows often plant a bundle that must lose, so that a wrong order shows: "Debian and Ubuntu"
// creates the first two bundles and expects the first, and the rows with a variable set also hold
// a system bundle, "both variables" excepted. The row with a directory in a bundle's place expects
// the search to pass over it and go on to /etc/ssl/cert.pem.
const Case kCases[] = {
    {.name = "the build's bundle first",
     .caBundle = "/opt/ca.pem",
     .certFile = "/env/file.pem",
     .certDir = "/env/dir",
     .files = {"/etc/ssl/certs/ca-certificates.crt"},
     .file = "/opt/ca.pem"},
    {.name = "SSL_CERT_FILE before the system bundles",
     .caBundle = "",
     .certFile = "/env/file.pem",
     .certDir = nullptr,
     .files = {"/etc/ssl/certs/ca-certificates.crt"},
     .file = "/env/file.pem"},
    {.name = "SSL_CERT_DIR alone",
     .caBundle = "",
     .certFile = nullptr,
     .certDir = "/env/dir",
     .files = {"/etc/ssl/certs/ca-certificates.crt"},
     .directory = "/env/dir"},
    {.name = "both variables",
     .caBundle = "",
     .certFile = "/env/file.pem",
     .certDir = "/env/dir",
     .file = "/env/file.pem",
     .directory = "/env/dir"},
    {.name = "empty variables count as unset",
     .caBundle = "",
     .certFile = "",
     .certDir = "",
     .files = {"/etc/ssl/cert.pem"},
     .file = "/etc/ssl/cert.pem"},
    {.name = "Debian and Ubuntu",
     .caBundle = "",
     .certFile = nullptr,
     .certDir = nullptr,
     .files = {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt"},
     .file = "/etc/ssl/certs/ca-certificates.crt"},
    {.name = "RHEL and Fedora",
     .caBundle = "",
     .certFile = nullptr,
     .certDir = nullptr,
     .files = {"/etc/pki/tls/certs/ca-bundle.crt",
               "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem"},
     .file = "/etc/pki/tls/certs/ca-bundle.crt"},
    {.name = "RHEL's extracted store alone",
     .caBundle = "",
     .certFile = nullptr,
     .certDir = nullptr,
     .files = {"/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem", "/etc/ssl/cert.pem"},
     .file = "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem"},
    {.name = "openSUSE",
     .caBundle = "",
     .certFile = nullptr,
     .certDir = nullptr,
     .files = {"/etc/ssl/ca-bundle.pem", "/etc/ssl/cert.pem"},
     .file = "/etc/ssl/ca-bundle.pem"},
    {.name = "Alpine",
     .caBundle = "",
     .certFile = nullptr,
     .certDir = nullptr,
     .files = {"/etc/ssl/cert.pem"},
     .file = "/etc/ssl/cert.pem"},
    {.name = "a directory where a bundle would be is no bundle",
     .caBundle = "",
     .certFile = nullptr,
     .certDir = nullptr,
     .files = {"/etc/ssl/cert.pem"},
     .directories = {"/etc/ssl/certs/ca-certificates.crt"},
     .file = "/etc/ssl/cert.pem"},
    {.name = "no bundle at all",
     .caBundle = "",
     .certFile = nullptr,
     .certDir = nullptr,
     .directories = {"/etc/ssl/certs"},
     .fails = true},
};

// System bundles come back with the root in front, while the /opt and /env paths come back
// unchanged: "/etc/ssl/cert.pem" gains the root, "/env/file.pem" does not.
std::string underRoot(const std::string& path, const std::string& root) {
  return path.starts_with("/etc/") ? root + path : path;
}

TEST(TrustStoreTest, FollowsTheRuleInEveryCase) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempRoot root;
    for (const std::string& file : c.files) root.addFile(file);
    for (const std::string& directory : c.directories) root.addDirectory(directory);

    Result<https::TrustStore> store =
        https::findTrustStore(c.caBundle, c.certFile, c.certDir, root.path());
    if (c.fails) {
      ASSERT_FALSE(store.ok());
      std::string tried = "ROOT" + kAllTried;  // every path under the root
      // Each pass replaces the first mark left, until the five paths carry the real root.
      for (size_t at; (at = tried.find("ROOT")) != std::string::npos;) {
        tried.replace(at, 4, root.path());
      }
      EXPECT_EQ(store.error().text,
                "no certificate authorities to check the server against: SSL_CERT_FILE and "
                "SSL_CERT_DIR are not set and none of " +
                    tried + " exists");
      // A failed result holds no store for the checks below to read.
      continue;
    }
    ASSERT_TRUE(store.ok()) << store.error().text;
    // An expected empty file means that none may be set, as in the row with SSL_CERT_DIR alone.
    EXPECT_EQ(store->file, c.file.empty() ? "" : underRoot(c.file, root.path()));
    EXPECT_EQ(store->directory, c.directory);
  }
}

// Compares the whole list, so adding, dropping or moving a bundle has to be done here too.
TEST(TrustStoreTest, TriesTheDistributionsBundlesInOrder) {
  EXPECT_EQ(https::systemBundles(),
            (std::vector<std::string>{"/etc/ssl/certs/ca-certificates.crt",
                                      "/etc/pki/tls/certs/ca-bundle.crt",
                                      "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
                                      "/etc/ssl/ca-bundle.pem", "/etc/ssl/cert.pem"}));
}

}  // namespace
