// What the host offers the container, read without changing anything: the
// Docker engine through its client, the web port, the space for the archive and
// the image. Every docker command here only reads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "error.h"
#include "https/https_client.h"

namespace container {

// The engine's version, asked through the client: fails when the client cannot
// reach the engine, with what the client said.
Result<std::string> dockerServerVersion(const std::string& docker);

// Whether the engine has a container of this name, running or not.
Result<bool> containerExists(const std::string& docker, std::string_view name);

// Whether the engine's container of this name is running; false where there is none.
Result<bool> containerRunning(const std::string& docker, std::string_view name);

// The directory where the engine keeps its images, as the engine names it.
Result<std::string> dockerRootDirectory(const std::string& docker);

// Whether anything on this host listens on the TCP port, at any address (IPv4
// or IPv6), as the kernel lists its sockets.
Result<bool> portListening(std::uint16_t port);

// The bytes free to an unprivileged writer in the file system holding `path`.
Result<std::uint64_t> freeSpace(const std::string& path);

// The download site's reply head for the archive: a GET stopped before its body.
Result<https::ReplyHead> archiveHead(std::string_view fid, std::string_view version);

}  // namespace container
