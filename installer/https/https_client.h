// The installer's HTTPS client: one request at a time over libcurl, in one of
// three fixed configurations (the vendor requests', the archive download's and
// the web interface's health check on loopback).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace https {

// Each configuration sets libcurl's knobs in one place (https_client.cc).
enum class Configuration {
  // Redirects (at most 10, https only), proxies from the environment, HTTP/2
  // allowed, 30 s to connect and hand-shake, no overall time-out.
  vendorRequests,
  // HTTP/1.1 only, never a proxy, no time-outs, TCP keepalive, the body in
  // chunks of at most 32 KiB; same redirect and certificate rules.
  download,
  // The statistics system's own web interface on this host: plain http only,
  // never a proxy, no redirect followed, 1 s to connect and 2 s for the whole
  // reply. Polled, so never written to the run's log request by request: its
  // caller logs the outcome.
  healthCheck,
};

struct Request {
  std::string method = "GET";  // "GET" or "POST"
  std::string url;
  std::vector<std::string> headers;  // "Name: value"; none by default
  std::string body;                  // sent, with its length, for a POST
};

// The final reply's status, known before any body byte is handed over.
struct ReplyHead {
  long status = 0;
  std::string statusLine;  // the reply's own, without the version: "404 Not Found"
  std::optional<std::uint64_t> contentLength;  // its Content-Length, when it has a valid one
};

// Reads a reply's status line as it came, "HTTP/1.1 404 Not Found\r\n": the text
// after the version without the line end, and the number it starts with (0 when
// none).
ReplyHead readStatusLine(std::string_view line);

// A handler's error aborts the transfer and is what send() returns.
using HeadHandler = std::function<Status(const ReplyHead& head)>;
using BodyHandler = std::function<Status(std::string_view chunk)>;

// Sends the request and streams the reply: onHead once for the final reply
// (after redirects; never a proxy's reply to CONNECT), then onBody for each
// chunk of its body. Returns the first
// handler error, or the transport error: one that names the method and URL,
// e.g. `Get "https://host/x": Couldn't connect to server: ...`. A body shorter
// than its announced length, or a chunked body cut before its last chunk, is a
// transport error.
Status send(Configuration configuration, const Request& request, const HeadHandler& onHead,
            const BodyHandler& onBody);

// A whole reply held in memory (the vendor's small JSON replies).
struct Reply {
  ReplyHead head;
  std::string body;
  // Set when the transfer broke off after the head had arrived; body holds
  // the bytes that came before the break.
  std::optional<Error> bodyError;
};

// Sends the request and collects the reply. Fails only when no reply head
// arrived (the request could not be made or sent).
Result<Reply> fetch(Configuration configuration, const Request& request);

// Percent-encodes every byte but letters, digits and "-._~" (a blank becomes
// "%20"): safe as a query value, a form value and a path segment.
std::string escape(std::string_view text);

// The libraries the client runs on, as linked in: libcurl ("libcurl/7.88.1"),
// its TLS library ("OpenSSL/3.0.19"), its HTTP/2 library ("nghttp2/1.52.0") and
// its resolver ("c-ares/1.18.1"); a library it was built without is left out.
std::vector<std::string> libraryVersions();

}  // namespace https
