// The image archive download: the archive of the customer's version is fetched
// from the vendor's download site into the working directory under a temporary
// name, with a live byte count, and gets its final name only when complete.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "console/console.h"
#include "error.h"

namespace container {

// The identifier without one leading upper-case "F": F12345 gives 12345.
std::string shortIdentifier(std::string_view fid);

// The archive's address on the download site; the short identifier and the
// version are percent-encoded as path segments.
std::string fileUrl(std::string_view fid, std::string_view version);

// The archive's name, "quorvel_local_<version>.tgz", relative to the working directory.
std::string fileBasePath(std::string_view version);

// The name the archive has while it arrives: the final name and ".tmp".
std::string temporaryName(std::string_view filepath);

// A byte count in decimal units (console/console.h).
using console::byteSizeText;

// Counts the bytes of one download and redraws the progress line per chunk.
// On a terminal a redraw that would show the text already on the line is left
// out: the screen would not change, and how many chunks make up the body
// depends on the network anyway. The first and the last redraw are always made.
struct WriteCounter {
  std::uint64_t Total = 0;
  // Whether redraws of the same text are left out; a terminal on standard output by default.
  bool skipsRepeats = console::outputIsTerminal();

  // Counts the chunk and redraws the line; the whole chunk counts as written.
  std::size_t Write(std::string_view p);
  // The body is complete: makes the last redraw if it was left out.
  void Finish();

 private:
  std::string shown_;    // the byte count of the last redraw made; empty before the first
  bool behind_ = false;  // the last redraw was left out
};

// The whole body is in the file under its final name.
struct Downloaded {};

// The site answered with a status other than 200; nothing was written.
struct Refused {
  std::string statusLine;  // "404 Not Found"
};

// How a download ended; an Error is a failure of the file, the request, the
// body or the rename.
using DownloadResult = std::variant<Downloaded, Refused, Error>;

// Downloads url into the file filepath: the body goes to a new file under the
// temporary name (whatever stood there is removed first), which is renamed to
// filepath once the body is complete. Prints the progress
// line; prints nothing else and never ends the run.
DownloadResult downloadFile(std::string_view filepath, std::string_view url);

// The absolute path of this version's archive in the working directory.
Result<std::string> archivePath(std::string_view version);

// Downloads the archive of this version into the working directory and returns
// its absolute path, or the failure, with the site's status line when it refused.
Result<std::string> downloadArchive(std::string_view fid, std::string_view version);

}  // namespace container
