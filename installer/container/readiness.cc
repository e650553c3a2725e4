/*
 * Asks docker, the kernel's socket tables, the file system and the download site about their
 * state, and returns each answer as a value or an Error. The docker questions go through
 * readCommand and share the helpers that trim its text and word its failure. The functions keep no
 * state and can be called in any order.
 */
#include "container/readiness.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <vector>

#include "container/docker.h"
#include "container/download.h"

namespace container {

namespace {

// What the command wrote, without the line end.
std::string said(const CommandOutcome& outcome) {
  std::string text = outcome.stdBuffer;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  return text;
}

// A failed command: what it said, then how it ended.
Error failure(const CommandOutcome& outcome) {
  // For failed outcomes alone, since it reads the status's error.
  const std::string text = said(outcome);
  return Error{text.empty() ? outcome.status.error().text
                            : text + " (" + outcome.status.error().text + ")"};
}

// The command's output without the line end, or its failure.
Result<std::string> answerOf(const std::string& docker, const std::vector<std::string>& args) {
  CommandOutcome outcome = readCommand(docker, args);
  if (!outcome.status) return failure(outcome);
  return said(outcome);
}

}  // namespace

Result<std::string> dockerServerVersion(const std::string& docker) {
  // The server's version has to come from the daemon, so this fails when the client is installed
  // but no daemon answers.
  return answerOf(docker, {"version", "--format", "{{.Server.Version}}"});
}

Result<bool> containerExists(const std::string& docker, std::string_view name) {
  CommandOutcome outcome =
      readCommand(docker, {"container", "inspect", "--format", "{{.Name}}", std::string(name)});
  if (outcome.status) return true;
  // Docker's wording for a missing container. Any other failure, such as an unreachable daemon,
  // must not pass for absence.
  if (outcome.stdBuffer.find("No such") != std::string::npos) return false;
  return failure(outcome);
}

Result<bool> containerRunning(const std::string& docker, std::string_view name) {
  CommandOutcome outcome = readCommand(
      docker, {"container", "inspect", "--format", "{{.State.Running}}", std::string(name)});
  // A stopped container prints "false", so the result does not tell stopped from missing.
  if (outcome.status) return said(outcome) == "true";
  if (outcome.stdBuffer.find("No such") != std::string::npos) return false;
  return failure(outcome);
}

Result<std::string> dockerRootDirectory(const std::string& docker) {
  return answerOf(docker, {"info", "--format", "{{.DockerRootDir}}"});
}

Result<bool> portListening(std::uint16_t port) {
  // Each line after the header: "sl local_address rem_address st ...", the
  // address as hex "ADDR:PORT", the state 0A for a listening socket.
  char wanted[8];
  // Port 8080 gives ":1F90" and port 80 gives ":0050", upper case and padded as the kernel writes
  // them. The colon keeps the match to the port.
  std::snprintf(wanted, sizeof wanted, ":%04X", static_cast<unsigned>(port));
  bool anyRead = false;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    // One missing table is tolerated, as on a host without IPv6.
    if (!in) continue;
    anyRead = true;
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      if (!(fields >> slot >> local >> remote >> state)) continue;
      if (state == "0A" && local.ends_with(wanted)) return true;
    }
  }
  if (!anyRead) return Error{"cannot read /proc/net/tcp or /proc/net/tcp6"};
  return false;
}

Result<std::uint64_t> freeSpace(const std::string& path) {
  struct statvfs info {};
  if (::statvfs(path.c_str(), &info) != 0) {
    return Error{"statvfs " + path + ": " + std::string(std::strerror(errno))};
  }
  // f_bavail leaves out the blocks reserved for root. The cast comes first, so the product is
  // computed in 64 bits.
  return static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
}

Result<https::ReplyHead> archiveHead(std::string_view fid, std::string_view version) {
  std::optional<https::ReplyHead> head;
  https::Request request;
  request.url = fileUrl(fid, version);
  Status sent = https::send(
      https::Configuration::download, request,
      [&](const https::ReplyHead& arrived) {
        // The error stops the transfer before the body, so send fails even when the head arrived;
        // head is therefore looked at first. A 404 is also returned as a head.
        head = arrived;
        return Status(Error{"stopped before the body: only the head was wanted"});
      },
      [](std::string_view) { return Status{}; });
  if (head) return *head;
  return sent.error();
}

}  // namespace container
