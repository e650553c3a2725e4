/*
 * Derives the listening port, the service paths and the certificate files from the URLs and the CA
 * bundle path in settings, and looks up fields of a recorded request. Both certificate variants go
 * through optionsWithCertificate(), which combines splitUrl() and testCaDir().
 */
#include "standin/values.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "settings.h"

namespace standin {
namespace {

// "https://127.0.0.1:18443/api" -> authority "127.0.0.1:18443" and path "/api".
struct UrlParts {
  std::string authority;
  std::string path;
};

UrlParts splitUrl(std::string_view url) {
  size_t scheme = url.find("://");
  std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return {std::string(rest), "/"};
  return {std::string(rest.substr(0, slash)), std::string(rest.substr(slash))};
}

bool equalNoCase(std::string_view a, std::string_view b) {
  // The sizes are compared first because std::equal reads as many characters of b as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // tolower is undefined for negative values, which a plain char above 0x7f may have.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (equalNoCase(key, name)) return value;
  }
  return std::nullopt;
}

std::optional<std::string> RecordedRequest::param(std::string_view name) const {
  // Unlike header names, param names must match in letter case.
  auto found = params.find(std::string(name));
  if (found == params.end()) return std::nullopt;
  return found->second;
}

std::string testCaDir() {
  std::string bundle = settings::caBundle;
  size_t slash = bundle.rfind('/');
  // "certs/ca.pem" gives "certs" and "ca.pem" gives ".". "/ca.pem" gives an empty text, which
  // still works once the caller appends "/" and a name.
  return slash == std::string::npos ? "." : bundle.substr(0, slash);
}

Options optionsWithCertificate(std::string_view name) {
  Options options;
  std::string authority = splitUrl(settings::versionApiUrl).authority;
  options.port = std::atoi(authority.substr(authority.rfind(':') + 1).c_str());
  std::string base = testCaDir() + "/" + std::string(name);
  options.certFile = base + ".pem";
  options.keyFile = base + ".key";
  return options;
}

Options defaultOptions() { return optionsWithCertificate("server"); }

std::string versionPath() { return splitUrl(settings::versionApiUrl).path; }
std::string companyPath() { return splitUrl(settings::companyApiUrl).path; }

std::string archivePath(std::string_view shortId, std::string_view version) {
  std::string path = "/zuzoriver/";
  // Both arguments go in as they are, without percent-encoding: "12345" and "2.3" give
  // "/zuzoriver/12345/quorvel_local_2.3.tgz".
  path.append(shortId).append("/quorvel_local_").append(version).append(".tgz");
  return path;
}

}  // namespace standin
