#include "https/https_client.h"

#include <curl/curl.h>
#ifdef ZORVAK_STATIC
#include <openssl/crypto.h>
#endif

#include <algorithm>
#include <cctype>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <system_error>

#include "console/run_log.h"
#include "https/curl_handle.h"
#include "https/trust_store.h"

namespace https {
namespace {

constexpr size_t kDownloadChunk = 32 * 1024;

// libcurl wants curl_global_init before the first handle, once per process.
// The static release first tells OpenSSL to read no configuration file: the
// host's could name provider or engine modules, shared objects that a static
// program must never load.
CURLcode initLibraries() {
#ifdef ZORVAK_STATIC
  if (OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) != 1) return CURLE_FAILED_INIT;
#endif
  return curl_global_init(CURL_GLOBAL_DEFAULT);
}

Status initOnce() {
  static const CURLcode initialised = initLibraries();
  if (initialised != CURLE_OK) {
    return Error{std::string("libcurl: ") + curl_easy_strerror(initialised)};
  }
  return {};
}

// Collects the first failing curl_easy_setopt, so a configuration reads as a list.
class Options {
 public:
  explicit Options(CURL* handle) : handle_(handle) {}
  template <typename T>
  Options& set(CURLoption option, T value) {
    if (rc_ == CURLE_OK) rc_ = curl_easy_setopt(handle_, option, value);
    return *this;
  }
  Status status() const {
    if (rc_ == CURLE_OK) return {};
    return Error{std::string("libcurl refused an option: ") + curl_easy_strerror(rc_)};
  }

 private:
  CURL* handle_;
  CURLcode rc_ = CURLE_OK;
};

// Certificates: the trust store's file and directory (trust_store.h), and
// nothing of libcurl's compiled-in paths.
void setVerification(Options& options, const TrustStore& store) {
  auto path = [](const std::string& value) { return value.empty() ? nullptr : value.c_str(); };
  options.set(CURLOPT_SSL_VERIFYPEER, 1L)
      .set(CURLOPT_SSL_VERIFYHOST, 2L)
      .set(CURLOPT_CAINFO, path(store.file))
      .set(CURLOPT_CAPATH, path(store.directory));
}

// The vendor requests: the platform's ordinary client.
Status setVendorRequestOptions(CURL* handle, const TrustStore& store) {
  Options options(handle);
  options.set(CURLOPT_NOSIGNAL, 1L)
      .set(CURLOPT_FOLLOWLOCATION, 1L)
      .set(CURLOPT_MAXREDIRS, 10L)
      // The access tokens travel in the POST bodies: never follow to plain http.
      .set(CURLOPT_REDIR_PROTOCOLS_STR, "https")
      .set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS))
      // Proxies: libcurl reads https_proxy, ALL_PROXY and NO_PROXY itself. The
      // proxy's own reply to CONNECT never reaches the header callback, so a
      // refused tunnel can only end as a transport error, never as the
      // service's reply.
      .set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L)
      // Connecting and the TLS handshake share libcurl's connect limit.
      .set(CURLOPT_CONNECTTIMEOUT, 30L)
      .set(CURLOPT_TIMEOUT, 0L);
  setVerification(options, store);
  return options.status();
}

// The archive download: a client of its own.
Status setDownloadOptions(CURL* handle, const TrustStore& store) {
  Options options(handle);
  options.set(CURLOPT_NOSIGNAL, 1L)
      .set(CURLOPT_FOLLOWLOCATION, 1L)
      .set(CURLOPT_MAXREDIRS, 10L)
      .set(CURLOPT_REDIR_PROTOCOLS_STR, "https")
      .set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1))
      // An empty proxy switches proxies off, whatever the environment says.
      .set(CURLOPT_PROXY, "")
      // libcurl has no "never" for connecting (0 means its own 300 s), so the
      // limit is pushed past any real connection set-up.
      .set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(INT_MAX))
      .set(CURLOPT_TIMEOUT, 0L)
      // A connection that dies silently ends in an error instead of a hang,
      // while a slow but living one is never cut.
      .set(CURLOPT_TCP_KEEPALIVE, 1L)
      .set(CURLOPT_TCP_KEEPIDLE, 30L)
      .set(CURLOPT_TCP_KEEPINTVL, 15L)
      .set(CURLOPT_BUFFERSIZE, static_cast<long>(kDownloadChunk));
  setVerification(options, store);
  return options.status();
}

// The health check: one short plain-HTTP GET to the loopback web interface,
// whose 3xx is an answer in itself and is not followed.
Status setHealthCheckOptions(CURL* handle) {
  Options options(handle);
  options.set(CURLOPT_NOSIGNAL, 1L)
      .set(CURLOPT_PROTOCOLS_STR, "http")
      .set(CURLOPT_FOLLOWLOCATION, 0L)
      .set(CURLOPT_PROXY, "")
      .set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1))
      .set(CURLOPT_CONNECTTIMEOUT_MS, 1000L)
      .set(CURLOPT_TIMEOUT_MS, 2000L);
  return options.status();
}

// State of one transfer, shared with libcurl's callbacks.
struct Transfer {
  Transfer(const HeadHandler& onHead, const BodyHandler& onBody, size_t maxChunk)
      : onHead(onHead), onBody(onBody), maxChunk(maxChunk) {}

  const HeadHandler& onHead;
  const BodyHandler& onBody;
  size_t maxChunk;
  // The head being read: a redirect's or an interim reply's is replaced by the next.
  ReplyHead head;
  bool hasLocation = false;
  bool headDelivered = false;
  std::optional<Error> handlerError;

  bool deliverHead() {
    headDelivered = true;
    Status status = onHead(head);
    if (!status) handlerError = status.error();
    return status.ok();
  }
};

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(), [](char p, char t) {
           return std::tolower(static_cast<unsigned char>(t)) == p;
         });
}

std::string_view trimLineEnd(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == ' ')) {
    line.remove_suffix(1);
  }
  return line;
}

// A header's value that is a decimal number and nothing else, blanks around it aside.
std::optional<std::uint64_t> decimalValue(std::string_view value) {
  value = trimLineEnd(value);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  std::uint64_t number = 0;
  auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
  if (error != std::errc() || end != value.data() + value.size() || value.empty()) return {};
  return number;
}

// Sees every header line of every reply, redirects included. The final reply's
// head is handed over at its closing blank line, before its body.
size_t onHeaderLine(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const size_t length = size * count;
  if (transfer.headDelivered) return length;  // trailers
  std::string_view line(data, length);
  if (line.starts_with("HTTP/")) {
    transfer.head = readStatusLine(line);
    transfer.hasLocation = false;
  } else if (startsWithNoCase(line, "location:")) {
    transfer.hasLocation = true;
  } else if (startsWithNoCase(line, "content-length:")) {
    transfer.head.contentLength =
        decimalValue(line.substr(std::string_view("content-length:").size()));
  } else if (trimLineEnd(line).empty()) {
    const long status = transfer.head.status;
    const bool interim = status >= 100 && status < 200;
    const bool followed = status >= 300 && status < 400 && transfer.hasLocation;
    if (!interim && !followed && !transfer.deliverHead()) return 0;
  }
  return length;
}

size_t onBodyBytes(char* data, size_t size, size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const size_t length = size * count;
  if (!transfer.headDelivered && !transfer.deliverHead()) return 0;
  for (size_t done = 0; done < length;) {
    const size_t piece = std::min(length - done, transfer.maxChunk);
    Status status = transfer.onBody(std::string_view(data + done, piece));
    if (!status) {
      transfer.handlerError = status.error();
      return 0;
    }
    done += piece;
  }
  return length;
}

// `Get "https://host/path": <what went wrong>`: the URL, never a body.
Error requestError(const Request& request, const std::string& what) {
  std::string method = request.method;
  std::transform(method.begin() + std::min<size_t>(1, method.size()), method.end(),
                 method.begin() + std::min<size_t>(1, method.size()),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return Error{method + " \"" + request.url + "\": " + what};
}

// The same with libcurl's description of the failure.
Error transportError(const Request& request, CURLcode rc, const char* detail) {
  std::string text = curl_easy_strerror(rc);
  if (detail[0] != '\0') text += std::string(": ") + detail;
  return requestError(request, text);
}

}  // namespace

ReplyHead readStatusLine(std::string_view line) {
  // "HTTP/1.1 404 Not Found": the status line is what follows the version.
  std::string_view rest = trimLineEnd(line);
  size_t blank = rest.find(' ');
  rest = blank == std::string_view::npos ? std::string_view() : rest.substr(blank + 1);
  ReplyHead head;
  head.statusLine = std::string(rest);
  head.status = std::strtol(head.statusLine.c_str(), nullptr, 10);
  return head;
}

namespace {

Status perform(Configuration configuration, const Request& request, const HeadHandler& onHead,
               const BodyHandler& onBody) {
  if (Status init = initOnce(); !init) return init;
  CurlEasy easy;
  if (!easy) return Error{"libcurl: cannot create a transfer handle"};
  CURL* handle = easy.get();

  Status configured;
  if (configuration == Configuration::healthCheck) {
    configured = setHealthCheckOptions(handle);  // plain http: no certificates
  } else {
    Result<TrustStore> store = trustStore();
    if (!store) return requestError(request, store.error().text);
    configured = configuration == Configuration::download ? setDownloadOptions(handle, *store)
                                                          : setVendorRequestOptions(handle, *store);
  }
  if (!configured) return configured;

  CurlHeaderList headers;
  for (const std::string& header : request.headers) {
    if (!headers.append(header)) return Error{"libcurl: cannot add a request header"};
  }

  Transfer transfer(onHead, onBody,
                    configuration == Configuration::download ? kDownloadChunk : SIZE_MAX);
  char detail[CURL_ERROR_SIZE] = "";
  Options options(handle);
  options.set(CURLOPT_URL, request.url.c_str())
      .set(CURLOPT_HTTPHEADER, headers.get())
      .set(CURLOPT_ERRORBUFFER, detail)
      .set(CURLOPT_HEADERFUNCTION, &onHeaderLine)
      .set(CURLOPT_HEADERDATA, &transfer)
      .set(CURLOPT_WRITEFUNCTION, &onBodyBytes)
      .set(CURLOPT_WRITEDATA, &transfer);
  if (request.method == "POST") {
    options.set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()))
        .set(CURLOPT_COPYPOSTFIELDS, request.body.c_str());
  } else if (request.method == "GET") {
    options.set(CURLOPT_HTTPGET, 1L);
  } else {
    return Error{"unsupported request method " + request.method};
  }
  if (Status set = options.status(); !set) return set;

  const CURLcode rc = curl_easy_perform(handle);
  if (transfer.handlerError) return *transfer.handlerError;
  if (rc != CURLE_OK) return transportError(request, rc, detail);
  if (!transfer.headDelivered && !transfer.deliverHead()) return *transfer.handlerError;
  return {};
}

}  // namespace

Status send(Configuration configuration, const Request& request, const HeadHandler& onHead,
            const BodyHandler& onBody) {
  if (!console::run_log::isOpen() || configuration == Configuration::healthCheck) {
    return perform(configuration, request, onHead, onBody);
  }
  // For the run's log: the method, the URL and what came back; never the
  // request's body or headers, which carry the access tokens.
  console::run_log::Stopwatch clock;
  std::optional<std::string> statusLine;
  std::uint64_t bytes = 0;
  Status status = perform(
      configuration, request,
      [&](const ReplyHead& head) {
        statusLine = head.statusLine;
        return onHead(head);
      },
      [&](std::string_view chunk) {
        bytes += chunk.size();
        return onBody(chunk);
      });
  std::string outcome = statusLine ? *statusLine : std::string("no reply");
  if (!status) outcome.append("; ").append(status.error().text);
  console::run_log::request(request.method, request.url, outcome, bytes, clock.elapsed());
  return status;
}

Result<Reply> fetch(Configuration configuration, const Request& request) {
  Reply reply;
  bool headArrived = false;
  Status status = send(
      configuration, request,
      [&](const ReplyHead& head) {
        reply.head = head;
        headArrived = true;
        return Status{};
      },
      [&](std::string_view chunk) {
        reply.body.append(chunk);
        return Status{};
      });
  if (!status) {
    if (!headArrived) return status.error();
    reply.bodyError = status.error();
  }
  return reply;
}

std::string escape(std::string_view text) {
  struct Free {
    void operator()(char* text) const { curl_free(text); }
  };
  // libcurl takes an int length; the texts escaped here are short.
  std::unique_ptr<char, Free> escaped(
      curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size())));
  if (!escaped) throw std::bad_alloc();
  return std::string(escaped.get());
}

std::vector<std::string> libraryVersions() {
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  std::vector<std::string> versions{std::string("libcurl/") + info->version};
  // The TLS library's entry carries its name; the others are bare numbers.
  auto add = [&versions](std::string_view name, const char* version) {
    if (version != nullptr && version[0] != '\0') versions.push_back(std::string(name) + version);
  };
  add("", info->ssl_version);
  add("nghttp2/", info->nghttp2_version);
  add("c-ares/", info->ares);
  return versions;
}

}  // namespace https
