/*
 * Picks the certificate authorities for the HTTPS client by trying sources in a fixed order and
 * stopping at the first that applies. trustStore() feeds the build's setting and the environment
 * into findTrustStore(), which takes them as arguments so that tests can supply their own.
 */
#include "https/trust_store.h"

#include <sys/stat.h>

#include <cstdlib>

#include "settings.h"

namespace https {
namespace {

bool isSet(const char* value) { return value != nullptr && value[0] != '\0'; }

bool isFile(const std::string& path) {
  // stat follows symbolic links, so a link to a regular file counts.
  struct stat info {};
  return stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

}  // namespace

const std::vector<std::string>& systemBundles() {
  static const std::vector<std::string> bundles{
      "/etc/ssl/certs/ca-certificates.crt",
      "/etc/pki/tls/certs/ca-bundle.crt",
      "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",
      "/etc/ssl/ca-bundle.pem",
      "/etc/ssl/cert.pem",
  };
  return bundles;
}

Result<TrustStore> findTrustStore(std::string_view caBundle, const char* certFile,
                                  const char* certDir, const std::string& root) {
  if (!caBundle.empty()) return TrustStore{.file = std::string(caBundle)};
  // One variable is enough to end the search. Its path is handed over without a look at the disk,
  // and the other field stays empty.
  if (isSet(certFile) || isSet(certDir)) {
    return TrustStore{.file = isSet(certFile) ? certFile : "",
                      .directory = isSet(certDir) ? certDir : ""};
  }
  std::string tried;
  for (const std::string& bundle : systemBundles()) {
    const std::string path = root + bundle;
    if (isFile(path)) return TrustStore{.file = path};
    tried += (tried.empty() ? "" : ", ") + path;
  }
  return Error{
      "no certificate authorities to check the server against: SSL_CERT_FILE and "
      "SSL_CERT_DIR are not set and none of " +
      tried + " exists"};
}

Result<TrustStore> trustStore() {
  return findTrustStore(settings::caBundle, std::getenv("SSL_CERT_FILE"),
                        std::getenv("SSL_CERT_DIR"));
}

}  // namespace https
