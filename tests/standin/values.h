// The values that the tests and the stand-in program share: what the stand-in
// serves (customers, dictated replies, archives), what it records (each request
// it receives), and where it listens.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace standin {

// One request as the server received it.
struct RecordedRequest {
  std::string method;
  std::string path;    // decoded path, without the query
  std::string target;  // raw request target as sent: path and query, still encoded
  std::string query;   // raw query: the part of target after '?', still encoded
  std::vector<std::pair<std::string, std::string>> headers;  // in no particular order
  std::string body;                                          // raw body
  // Decoded query and form fields (the service looks customers up by "fid").
  std::multimap<std::string, std::string> params;

  // Value of the first header of that name (any letter case), or nullopt.
  std::optional<std::string> header(std::string_view name) const;
  // Value of the first decoded param of that name, or nullopt.
  std::optional<std::string> param(std::string_view name) const;
};

// What the service knows about one customer identifier: the bodies of its
// three replies. An empty text means "no such customer" for that service,
// which then answers {"status":"error"}.
struct Customer {
  std::string version = {};      // the version text, sent as {"status":"success","data":<version>}
  std::string companyJson = {};  // the whole company reply body
  std::string userJson = {};     // the whole administrator reply body
};

// A reply a test dictates for the next request to one service.
struct Reply {
  Reply(int status = 200, std::string body = "", std::string contentType = "application/json",
        std::string location = "")
      : status(status),
        body(std::move(body)),
        contentType(std::move(contentType)),
        location(std::move(location)) {}

  int status;
  std::string body;
  std::string contentType;
  std::string location;  // set: sent as the Location header (for a redirect status)
};

enum class Service { version, company, user };

// How the service answers one path of a test's own (any method), for as long
// as the test does not set another reply for it.
struct PathReply {
  int status = 200;
  std::string location = {};  // set: sent as the Location header (give a 3xx status)
  std::vector<std::pair<std::string, std::string>> headers = {};  // further header fields
  std::string contentType = "text/plain";
  // The body; empty (and no echo): none is sent, not even a Content-Type.
  std::string body = {};
  bool echo = false;  // the body is the request's own body instead
  // Set: the body's length is announced, and the connection is closed after
  // this many bytes of it.
  std::optional<std::uint64_t> cutAfter = {};
  bool chunked = false;                // chunked transfer coding instead of Content-Length
  std::chrono::milliseconds pause{0};  // before each piece of the body: a slow server
};

// How the download site answers one archive path.
struct ArchiveReply {
  int status = 200;           // any other status is sent with an empty body
  std::string location = {};  // set: sent as the Location header (give a 3xx status)
  std::uint64_t size = 0;     // bytes of the archive; announced as Content-Length
  // Set: the connection is closed after this many bytes of the body.
  std::optional<std::uint64_t> cutAfter = {};
  bool chunked = false;                // chunked transfer coding instead of Content-Length
  std::chrono::milliseconds pause{0};  // before each piece of the body: a slow site
  std::size_t pieceSize = 16 * 1024;   // bytes handed to the server at a time
  // Set: the body is this file's bytes (read as it is sent) instead of the
  // pattern; `size` must be the file's size (DownloadSite::serveFile sets both).
  std::string file = {};
};

// Where the server listens and which certificate it shows.
struct Options {
  std::string host = "127.0.0.1";
  int port = 0;  // 0: a free port, chosen when the service starts
  std::string certFile;
  std::string keyFile;
};

// Options from the test build's settings: the port of settings::versionApiUrl,
// server.pem/server.key beside settings::caBundle.
Options defaultOptions();
// The same, showing another certificate of the test CA directory, by its base
// name ("rogue", "other-host"): <dir>/<name>.pem and <dir>/<name>.key.
Options optionsWithCertificate(std::string_view name);
// Directory of settings::caBundle.
std::string testCaDir();

// The paths the service answers on, from the test build's settings: the path
// of settings::versionApiUrl ("/api") and of settings::companyApiUrl.
std::string versionPath();
std::string companyPath();

// "/zuzoriver/<short id>/quorvel_local_<version>.tgz", decoded: where the
// download site serves an archive.
std::string archivePath(std::string_view shortId, std::string_view version);

}  // namespace standin
