// The stand-in download site: image archives served by the stand-in service
// under /zuzoriver/<short id>/quorvel_local_<version>.tgz. An archive's bytes
// are made on the fly from a fixed pattern, so a test can ask for a gigabyte
// without holding it anywhere, and check what arrived against the pattern; or
// they are read, piece by piece, from a real archive file on disk.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "standin/standin.h"

namespace standin {

// How the site answers one archive path.
struct ArchiveReply {
  int status = 200;        // any other status is sent with an empty body
  std::string location;    // set: sent as the Location header (give a 3xx status)
  std::uint64_t size = 0;  // bytes of the archive; announced as Content-Length
  // Set: the connection is closed after this many bytes of the body.
  std::optional<std::uint64_t> cutAfter;
  bool chunked = false;                // chunked transfer coding instead of Content-Length
  std::chrono::milliseconds pause{0};  // before each piece of the body: a slow site
  std::size_t pieceSize = 16 * 1024;   // bytes handed to the server at a time
  // Set: the body is this file's bytes (read as it is sent) instead of the
  // pattern; `size` must be the file's size (serveFile sets both).
  std::string file = {};
};

class DownloadSite {
 public:
  // Mounts the site's routes on the service; call before the service starts.
  explicit DownloadSite(StandinService& service);
  DownloadSite(const DownloadSite&) = delete;
  DownloadSite& operator=(const DownloadSite&) = delete;

  // How to answer the decoded path (paths never set answer 404 Not Found).
  void serve(const std::string& path, ArchiveReply reply);
  // Shorthand: an archive of `size` bytes at archivePath(shortId, version).
  void serveArchive(std::string_view shortId, std::string_view version, std::uint64_t size);
  // The real archive `file` at archivePath(shortId, version), streamed from
  // disk. Fails when the file cannot be read.
  Status serveFile(std::string_view shortId, std::string_view version, const std::string& file);

  // "/zuzoriver/<short id>/quorvel_local_<version>.tgz", decoded.
  static std::string archivePath(std::string_view shortId, std::string_view version);

 private:
  std::optional<ArchiveReply> replyFor(const std::string& path) const;

  mutable std::mutex mutex_;
  std::map<std::string, ArchiveReply> replies_;
};

// Byte `offset` of every served archive.
unsigned char archiveByte(std::uint64_t offset);
// `count` bytes of the archive pattern from `offset` on.
std::string archiveBytes(std::uint64_t offset, std::size_t count);
// Whether the file holds exactly the first `size` bytes of the pattern; on a
// mismatch, `why` says where.
bool fileHoldsArchive(const std::string& file, std::uint64_t size, std::string* why = nullptr);

}  // namespace standin
