#include "standin/download_site.h"

#include <httplib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

namespace standin {
namespace {

std::uint64_t mix(std::uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

void fillArchive(std::uint64_t offset, char* out, std::size_t count) {
  std::uint64_t block = offset / 8;
  std::uint64_t word = mix(block);
  for (std::size_t i = 0; i < count; ++i) {
    std::uint64_t at = offset + i;
    if (at / 8 != block) {
      block = at / 8;
      word = mix(block);
    }
    out[i] = static_cast<char>((word >> (8 * (at % 8))) & 0xFF);
  }
}

// Hands the body to the server piece by piece, stopping where the reply says
// the connection breaks off. Returns false to make the server drop the
// connection, true when `end` is reached.
bool sendPieces(const ArchiveReply& reply, std::uint64_t offset, httplib::DataSink& sink) {
  std::uint64_t end = reply.cutAfter ? std::min(*reply.cutAfter, reply.size) : reply.size;
  std::vector<char> piece(reply.pieceSize);
  std::ifstream file;
  if (!reply.file.empty()) {
    file.open(reply.file, std::ios::binary);
    file.seekg(static_cast<std::streamoff>(offset));
    if (!file) return false;
  }
  while (offset < end) {
    if (reply.pause.count() > 0) std::this_thread::sleep_for(reply.pause);
    std::size_t count =
        static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), end - offset));
    if (file.is_open()) {
      // A file that shrank since it was announced: the connection breaks off.
      if (!file.read(piece.data(), static_cast<std::streamsize>(count))) return false;
    } else {
      fillArchive(offset, piece.data(), count);
    }
    if (!sink.write(piece.data(), count)) return false;
    offset += count;
  }
  return !reply.cutAfter;
}

}  // namespace

unsigned char archiveByte(std::uint64_t offset) {
  char byte;
  fillArchive(offset, &byte, 1);
  return static_cast<unsigned char>(byte);
}

std::string archiveBytes(std::uint64_t offset, std::size_t count) {
  std::string bytes(count, '\0');
  fillArchive(offset, bytes.data(), count);
  return bytes;
}

bool fileHoldsArchive(const std::string& file, std::uint64_t size, std::string* why) {
  auto fail = [&](std::string text) {
    if (why != nullptr) *why = std::move(text);
    return false;
  };
  std::ifstream in(file, std::ios::binary);
  if (!in) return fail("cannot open " + file);
  std::vector<char> got(1 << 20), want(1 << 20);
  std::uint64_t offset = 0;
  while (true) {
    in.read(got.data(), static_cast<std::streamsize>(got.size()));
    std::size_t n = static_cast<std::size_t>(in.gcount());
    if (n == 0) break;
    if (offset + n > size) return fail(file + " is longer than " + std::to_string(size));
    fillArchive(offset, want.data(), n);
    auto [g, w] = std::mismatch(got.begin(), got.begin() + static_cast<long>(n), want.begin());
    if (g != got.begin() + static_cast<long>(n)) {
      return fail(file + " differs at byte " + std::to_string(offset + (g - got.begin())));
    }
    offset += n;
  }
  if (offset != size) {
    return fail(file + " holds " + std::to_string(offset) + " bytes, not " + std::to_string(size));
  }
  return true;
}

DownloadSite::DownloadSite(StandinService& service) {
  service.mount([this](httplib::Server& server) {
    server.Get(R"(/zuzoriver/.*)",
               [this](const httplib::Request& request, httplib::Response& response) {
                 std::optional<ArchiveReply> found = replyFor(request.path);
                 if (!found) {
                   response.status = 404;
                   return;
                 }
                 const ArchiveReply reply = *found;
                 response.status = reply.status;
                 if (!reply.location.empty()) response.set_header("Location", reply.location);
                 if (reply.status != 200) return;
                 if (reply.chunked) {
                   response.set_chunked_content_provider(
                       "application/gzip", [reply](std::size_t offset, httplib::DataSink& sink) {
                         if (!sendPieces(reply, offset, sink)) return false;
                         sink.done();
                         return true;
                       });
                 } else {
                   response.set_content_provider(
                       static_cast<std::size_t>(reply.size), "application/gzip",
                       [reply](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                         return sendPieces(reply, offset, sink);
                       });
                 }
               });
  });
}

void DownloadSite::serve(const std::string& path, ArchiveReply reply) {
  std::lock_guard lock(mutex_);
  replies_[path] = std::move(reply);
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
  reply.file = file;
  serve(archivePath(shortId, version), reply);
  return {};
}

std::string DownloadSite::archivePath(std::string_view shortId, std::string_view version) {
  std::string path = "/zuzoriver/";
  path.append(shortId).append("/quorvel_local_").append(version).append(".tgz");
  return path;
}

std::optional<ArchiveReply> DownloadSite::replyFor(const std::string& path) const {
  std::lock_guard lock(mutex_);
  auto found = replies_.find(path);
  if (found == replies_.end()) return std::nullopt;
  return found->second;
}

}  // namespace standin
