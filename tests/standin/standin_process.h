// The stand-in program (zorvak-standin --control) started for a test: a child
// process that runs the stand-in's servers, driven over a plain-HTTP control
// channel on 127.0.0.1 with JSON bodies. The test process itself then holds no
// server thread, so that it may fork at any moment.
#pragma once

#include <sys/types.h>

#include <nlohmann/json.hpp>
#include <string>

#include "error.h"

namespace standin {

class StandinProcess {
 public:
  // Starts the program and reads the port of its control channel; a failure
  // is kept and returned by every call.
  StandinProcess();
  // SIGTERM, then waits for the program to end.
  ~StandinProcess();
  StandinProcess(const StandinProcess&) = delete;
  StandinProcess& operator=(const StandinProcess&) = delete;

  // Sends `request` to the control path; the reply comes once the program has
  // applied it. A reply {"error": text} is an error.
  Result<nlohmann::json> call(const std::string& path,
                              const nlohmann::json& request = nlohmann::json::object());
  // The same, for calls whose callers cannot take an error: throws it as
  // std::runtime_error (a broken test bench, not an outcome of the test).
  nlohmann::json mustCall(const std::string& path,
                          const nlohmann::json& request = nlohmann::json::object());

 private:
  pid_t pid_ = -1;
  int lifeline_ = -1;  // the program's standard input: it ends when this closes
  int controlPort_ = 0;
  Error failure_;
};

}  // namespace standin
