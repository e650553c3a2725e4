// The stand-in download site: image archives served by the stand-in service
// under /zuzoriver/<short id>/quorvel_local_<version>.tgz. An archive's bytes
// are made on the fly from a fixed pattern (archive_pattern.h), so a test can
// ask for a gigabyte without holding it anywhere, and check what arrived
// against the pattern; or they are read, piece by piece, from a real archive
// file on disk.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "standin/archive_pattern.h"
#include "standin/standin.h"

namespace standin {

class DownloadSite {
 public:
  // The site answers on the service's server.
  explicit DownloadSite(StandinService& service) : service_(service) {}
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
  static std::string archivePath(std::string_view shortId, std::string_view version) {
    return standin::archivePath(shortId, version);
  }

 private:
  StandinService& service_;
};

}  // namespace standin
