// Runs the built installer the way an administrator does: answers on standard
// input, standard output and standard error captured byte for byte, the
// stand-in docker first on PATH (or no docker at all), a working directory of
// its own.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "standin/standin.h"
#include "support/capture.h"

namespace e2e {

// What an administrator types, one answer a line, in the order the installer
// asks: the Enter at the backup warning, [the address,] the identifier, the five
// database values and the recordings directory. An empty answer takes the default.
struct Answers {
  std::string fid = "F12345";
  std::optional<std::string> address = {};  // asked only when the address probe finds no route
  std::string host = "127.0.0.1";
  std::string port = {};
  std::string dbname = {};
  std::string user = {};
  std::string password = {};
  std::optional<std::string> recordings = "";  // nullopt: no line, the run ends before the question

  std::string text() const;
};

// The test server's port, user and password, on `database`.
Answers testServerAnswers(const std::string& database);

struct RunOptions {
  std::string input = {};
  bool docker = true;                           // false: PATH holds no docker at all
  std::map<std::string, std::string> env = {};  // added to the installer's environment
  std::string workDir = {};                     // empty: a fresh temporary directory
  std::string dockerArgsFile = {};              // where the stand-in docker logs its calls
  std::vector<std::string> arguments = {};      // after the program's name ("--check")
  // The database password when the run takes it otherwise than from the
  // answers on standard input (--db-password-file): looked for as they are.
  std::string password = {};
  // How long the run may take before it is killed and fails the test.
  std::chrono::milliseconds deadline = support::kChildDeadline;
};

// A temporary directory, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The environment the installer runs with: PATH with the stand-in docker (which
// logs its arguments to options.dockerArgsFile), no proxy variables.
std::map<std::string, std::string> installerEnvironment(const RunOptions& options,
                                                        const std::string& binDir);

// Every run of the three runners below is checked afterwards, and the test
// fails when the check does: neither access token (settings::companyFieldsAuth,
// settings::userFieldsAuth), nor the administrator's password in the record of
// usualCustomer, nor the database password that the run's answers
// carry (the first word of the 7th line of the input, the 8th after the address
// question; on a terminal, what is typed at the password prompt; looked for
// from 4 bytes on) may appear on standard output or error, in the command line
// or environment of a docker call (a wrapper in front of the stand-in docker
// records both), or in any file under the working directory (the run's log
// zorvak-installer.log among them), the bin directory or dockerArgsFile.
support::Captured runInstaller(const RunOptions& options);

// The same, inside a network namespace of its own where the stand-in vendor
// service runs too. withRoute false: only loopback, no route anywhere, so the
// address probe fails; true: 10.88.0.1 on loopback with a default route
// through it, so the probe finds 10.88.0.1.
support::Captured runInstallerInNamespace(
    const RunOptions& options, bool withRoute,
    const std::function<void(standin::StandinService&)>& setUp);

// Runs the installer as runInstaller does, but with standard output and standard
// error each a pipe whose reader is gone before the installer starts, as when
// the terminal or the program reading its output went away. Only exitStatus
// and signal of the result are filled; a run that takes longer than its
// deadline is killed and fails the test.
support::Captured runInstallerWithClosedOutput(const RunOptions& options);

// Checks the result document at `path` against docs/result-schema.json
// (python3-jsonschema) and returns it parsed; a test failure when it is
// missing or not valid.
nlohmann::json expectValidResult(const std::string& path);

// A loopback port that nothing listens on right now.
int freePort();

// The address the installer's probe finds on this host (a UDP connect sends nothing).
std::string outboundAddress();

// A customer the stand-in service knows: version 2.3, a company and an administrator.
standin::Customer usualCustomer(const std::string& version = "2.3");

// The arguments of each call that the stand-in docker logged to `argsFile`.
std::vector<std::vector<std::string>> dockerCalls(const std::string& argsFile);

}  // namespace e2e

namespace e2e {

// One exchange with the installer on a terminal: once `waitFor` has appeared on
// the screen (after the previous exchange's text), `send` is typed and the file
// `touch` (when given) is made, for a stand-in docker that waits for it.
struct Exchange {
  std::string waitFor;
  std::string send;
  std::string touch = {};
};

struct TerminalRun {
  std::string screen;  // every byte the installer wrote to the terminal, echo included
  int exitStatus = -1;
  int signal = 0;
  bool echoAfter = false;  // whether the terminal's echo was on when the installer ended
  bool allExchanged = false;
};

// Runs the installer on a pseudo-terminal (its standard input, output and error),
// TERM set to `term`, typing the answers of `script` as their prompts appear.
TerminalRun runInstallerOnTerminal(const RunOptions& options, const std::string& term,
                                   const std::vector<Exchange>& script);

}  // namespace e2e
