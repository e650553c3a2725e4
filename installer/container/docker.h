// docker load and docker run: the command's output is shown live and kept, so
// that a failure can show it again in the log before the run ends.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace container {

// The absolute path of the first executable "docker" in the directories of
// PATH, or why there is none.
Result<std::string> findDocker();

// What a finished command left: everything it wrote to either stream, in order,
// and an empty status when it exited with status 0.
struct CommandOutcome {
  std::string stdBuffer;
  Status status;
};

// Runs the executable with the arguments (no shell), standard input from the
// null device, standard output and error through one pipe. Each chunk of output
// is written at once to the installer's standard output and kept. Returns when
// the command has ended and its output is all copied.
CommandOutcome runCommand(const std::string& executable, const std::vector<std::string>& args);

// The same, but nothing is shown: the output is only kept.
CommandOutcome readCommand(const std::string& executable, const std::vector<std::string>& args);

// The arguments after "docker" that load the archive into Docker's image store.
std::vector<std::string> loadArgs(std::string_view path2archive);

// What the container is run with: the run's answers that it needs and the
// version of its image.
struct Deployment {
  std::string fid;           // the customer's ZorvakID
  std::string localIP;       // the host's address, for the web address shown at the end
  std::string path2records;  // the host's recordings directory
  std::string version;       // the statistics system's version
};

// The arguments after "docker" that start the container of this version: the
// web interface on the host's port, the host's recordings directory mounted
// where the statistics system reads the customer's recordings, restarted by
// Docker whenever it stops.
std::vector<std::string> runArgs(const Deployment& deployment);

// The arguments after "docker" that create, without starting, the container
// that runArgs would run, with the same settings, and each "key=value" label.
std::vector<std::string> createArgs(const Deployment& deployment,
                                    const std::vector<std::string>& labels = {});

// One docker command of a switch between versions (create, update, stop,
// start, rm, rmi), its output kept in the log and not shown; fails as
// loadImage does, with the output.
Status switchCommand(const std::vector<std::string>& args);

// The last `lines` lines that the container wrote, both streams, for the log
// and the result of a version that was not healthy.
Result<std::string> containerLogTail(std::string_view name, int lines);

// docker load of the archive. A command that cannot start or fails comes back
// with its output, which the run shows again in the log.
Status loadImage(std::string_view path2archive);

// docker run of the container, then the web address at its localIP; fails as
// loadImage does.
Status startContainer(const Deployment& deployment);

}  // namespace container
