#include "standin/download_site.h"

#include <filesystem>
#include <fstream>

#include "standin/standin_process.h"
#include "standin/wire.h"

namespace standin {

void DownloadSite::serve(const std::string& path, ArchiveReply reply) {
  service_.process_->mustCall("/service/archive", {{"path", bytesJson(path)}, {"reply", reply}});
}

void DownloadSite::serveArchive(std::string_view shortId, std::string_view version,
                                std::uint64_t size) {
  ArchiveReply reply;
  reply.size = size;
  serve(archivePath(shortId, version), reply);
}

Status DownloadSite::serveFile(std::string_view shortId, std::string_view version,
                               const std::string& file) {
  std::error_code error;
  std::uint64_t size = std::filesystem::file_size(file, error);
  if (error) return Error{"download site: " + file + ": " + error.message()};
  if (!std::ifstream(file, std::ios::binary)) return Error{"download site: cannot read " + file};
  ArchiveReply reply;
  reply.size = size;
  // The file is opened by another process, where a relative name would depend on that process's
  // working directory.
  reply.file = std::filesystem::absolute(file).string();
  serve(archivePath(shortId, version), reply);
  return {};
}

}  // namespace standin
