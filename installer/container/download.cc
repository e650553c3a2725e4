#include "container/download.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <utility>

#include "console/console.h"
#include "console/run_log.h"
#include "container/file_descriptor.h"
#include "https/https_client.h"
#include "settings.h"
#include "statistics_system.h"

namespace container {

namespace {

std::string systemError(std::string_view operation, std::string_view name, int error) {
  std::string text(operation);
  text.append(" ").append(name).append(": ").append(std::strerror(error));
  return text;
}

// Characters that stand for themselves in a URL path segment.
bool isSegmentCharacter(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$&'()*+,;=:@").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string encodeSegment(std::string_view text) {
  // "." and ".." would move the path up instead of naming a directory.
  if (text == "." || text == "..") {
    std::string dots;
    for (size_t i = 0; i < text.size(); ++i) dots.append("%2E");
    return dots;
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string encoded;
  for (unsigned char c : text) {
    if (isSegmentCharacter(c)) {
      encoded.push_back(static_cast<char>(c));
    } else {
      encoded.push_back('%');
      encoded.push_back(kHex[c >> 4]);
      encoded.push_back(kHex[c & 0x0F]);
    }
  }
  return encoded;
}

// Writes all the bytes, continuing after short writes and interruptions; a
// failed write is returned, naming the file: the download ends on it.
Status writeAllOrError(int fd, std::string_view bytes, std::string_view name) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error{systemError("write", name, errno)};
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

std::string shortIdentifier(std::string_view fid) {
  if (!fid.empty() && fid.front() == 'F') fid.remove_prefix(1);
  return std::string(fid);
}

std::string fileUrl(std::string_view fid, std::string_view version) {
  std::string url(settings::downloadSiteUrl);
  url.append("/zuzoriver/").append(encodeSegment(shortIdentifier(fid)));
  url.append("/").append(encodeSegment(fileBasePath(version)));
  return url;
}

std::string fileBasePath(std::string_view version) {
  return statistics_system::imageName(version) + ".tgz";
}

std::string temporaryName(std::string_view filepath) {
  std::string name(filepath);
  name.append(".tmp");
  return name;
}


namespace {

// The clearing blanks and the count in one write: on a terminal every write
// wakes the terminal's reader.
std::string progressLine(std::string_view size) {
  return console::format("\r%s\rЗагружаю... %s завершено", {std::string(35, ' '), size});
}

}  // namespace

std::size_t WriteCounter::Write(std::string_view p) {
  Total += p.size();
  std::string size = byteSizeText(Total);
  // shown_ is empty before the first redraw: the first one is always made.
  if (skipsRepeats && size == shown_) {
    behind_ = true;
    return p.size();
  }
  console::writePlain(progressLine(size));
  shown_ = std::move(size);
  behind_ = false;
  return p.size();
}

void WriteCounter::Finish() {
  if (behind_) console::writePlain(progressLine(shown_));
  behind_ = false;
}

DownloadResult downloadFile(std::string_view filepath, std::string_view url) {
  const std::string temporary = temporaryName(filepath);
  // The archive goes into a new file of the installer's own, never into what
  // stands under the temporary name: in a shared directory (/tmp) that may be
  // another user's file, a link to one, or a file that user can still write
  // between the download and docker load.
  if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) {
    return Error{systemError("unlink", temporary, errno)};
  }
  FileDescriptor file(
      ::open(temporary.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (file.get() < 0) return Error{systemError("open", temporary, errno)};

  WriteCounter counter;
  std::optional<Refused> refused;
  std::string statusLine;  // for the run's log
  auto onHead = [&](const https::ReplyHead& head) -> Status {
    statusLine = head.statusLine;
    if (head.status == 200) return {};
    refused = Refused{head.statusLine};
    return Error{"refused: " + head.statusLine};  // ends the transfer before any body
  };
  auto onBody = [&](std::string_view chunk) -> Status {
    counter.Write(chunk);
    return writeAllOrError(file.get(), chunk, temporary);
  };
  https::Request request;
  request.url = std::string(url);
  console::run_log::Stopwatch clock;
  Status sent = https::send(https::Configuration::download, request, onHead, onBody);
  if (console::run_log::isOpen()) {
    std::string outcome = statusLine.empty() ? std::string("no reply") : statusLine;
    if (!refused && !sent) outcome.append("; ").append(sent.error().text);
    console::run_log::download(url, outcome, counter.Total, clock.elapsed());
  }
  if (refused) return *refused;
  if (!sent) return sent.error();
  counter.Finish();
  console::writePlain("\n");

  // On disk before it gets the final name, so that the final name never stands
  // for a half-written archive, not even after a power loss.
  if (::fsync(file.get()) != 0) return Error{systemError("sync", temporary, errno)};
  if (::rename(temporary.c_str(), std::string(filepath).c_str()) != 0) {
    return Error{"rename " + temporary + " " + std::string(filepath) + ": " + std::strerror(errno)};
  }
  return Downloaded{};
}

namespace {

// The version comes from the vendor's service: it names a file in the working
// directory and must not lead anywhere else.
Status checkVersionNamesFile(std::string_view version) {
  if (version.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos) return {};
  return Error{"the version \"" + std::string(version) +
               "\" cannot name a file: it holds \"/\" or a NUL byte"};
}

}  // namespace

Result<std::string> downloadArchive(std::string_view fid, std::string_view version) {
  const std::string url = fileUrl(fid, version);
  const std::string basePath = fileBasePath(version);
  console::writeLine("Начинаю загрузку docker-контейнера");
  if (Status named = checkVersionNamesFile(version); !named) return stepFailed(named.error());
  DownloadResult downloaded = downloadFile(basePath, url);
  if (const Refused* refused = std::get_if<Refused>(&downloaded)) {
    console::printWarning(
        console::wrapColor("Не удалось получить архив docker-контейнера", console::kYellow));
    return stepFailed(Error{
        console::wrapColor(console::format("Произошла ошибка при получении файла. Код ошибки: %s",
                                           {refused->statusLine}),
                           console::kYellow)});
  }
  if (const Error* error = std::get_if<Error>(&downloaded)) return stepFailed(*error);
  console::writeLine("Загрузка завершена");

  Result<std::string> path = archivePath(version);
  if (!path) return stepFailed(path.error());
  return path;
}

Result<std::string> archivePath(std::string_view version) {
  std::error_code error;
  std::filesystem::path workingDirectory = std::filesystem::current_path(error);
  if (error) return Error{"getcwd: " + error.message()};
  return (workingDirectory / fileBasePath(version)).lexically_normal().string();
}

}  // namespace container
