// Where the HTTPS client finds the certificate authorities it trusts: one rule
// for both configurations, the same on every distribution, whatever libcurl's
// and OpenSSL's own compiled-in paths are.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace https {

// The PEM file and the hashed directory handed to libcurl; an empty one is not
// used at all (libcurl's compiled-in default is switched off with it).
struct TrustStore {
  std::string file = {};
  std::string directory = {};
};

// The bundles of the distributions, in the order they are tried: Debian and
// Ubuntu, Fedora and RHEL, RHEL's extracted store, openSUSE, Alpine and others.
const std::vector<std::string>& systemBundles();

// The build's CA bundle when it is set; else SSL_CERT_FILE and SSL_CERT_DIR,
// whichever of them is set and not empty; else the first of systemBundles()
// that exists as a file under root ("" for the real root; the paths handed
// over carry it). When none exists the error names every path tried.
Result<TrustStore> findTrustStore(std::string_view caBundle, const char* certFile,
                                  const char* certDir, const std::string& root = "");

// The rule applied to this process: the build's setting and its environment.
Result<TrustStore> trustStore();

}  // namespace https
