// Reading the administrator's answers from standard input, and the questions
// of the run that take a default.
#pragma once

#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "db/client.h"
#include "error.h"

// The run's answers, each as given (empty: the prompt's default), in the
// order the run asks for them.
struct Answers {
  std::string address;  // asked only when the host has no route
  std::string fid;
  std::string host;
  std::string port;
  std::string dbname;
  std::string user;
  std::string password;
  std::string recordings;
  // Not a question: the version the statistics system is held to (answers
  // file only); empty: whatever version the vendor names.
  std::string productVersion;
};

// Where the run's answers come from: typed at the prompts on standard input,
// or given beforehand (--answers). Given answers are never waited for: each is
// written after its prompt as a terminal echoes what is typed (the password
// not, as the terminal does not echo it), and the prompts' own rules (the
// defaults, the recordings directory's) apply to them as to typed ones.
class AnswerSource {
 public:
  AnswerSource() = default;  // standard input
  AnswerSource(Answers given, std::string origin)
      : given_(std::move(given)), origin_(std::move(origin)) {}
  bool typed() const { return !given_; }
  // Where the given answers came from, for the run's log.
  const std::string& origin() const { return origin_; }
  // The answer to the question whose prompt has just been written.
  std::string answer(std::string Answers::*question, bool secret = false) const;
  // The version pinned by the given answers; empty when none is.
  std::string pinnedVersion() const { return given_ ? given_->productVersion : std::string(); }

 private:
  std::optional<Answers> given_;
  std::string origin_;
};

// The first word of the next line of standard input (or of `in`); the rest of
// that line is discarded. An empty or blank line, or the end of input, gives the
// empty text.
std::string readAnswer(std::FILE* in = stdin);

// Reads standard input up to the end of the line and uses nothing of it; with
// given answers, writes the newline that Enter would have shown.
void waitForEnter(const AnswerSource& source = {});

// Writes the prompt and reads like readAnswer, with the terminal's echo off
// while standard input is a terminal: switched off before the prompt appears,
// restored afterwards, also when a signal ends the process at the prompt; a
// newline is written after the answer.
std::string readPassword(std::string_view prompt = "", const AnswerSource& source = {});

// Writes the prompt, the default in square brackets and reads the answer; an
// empty answer gives the default.
std::string askWithDefault(std::string_view prompt, std::string_view defaultValue,
                           bool secret = false, const AnswerSource& source = {},
                           std::string Answers::*question = &Answers::host);

// The five connection questions in their order, each with its default (the
// host's is localIP); the answers go to the client as they are.
db::ConnectParams initParams(const std::string& localIP, const AnswerSource& source = {});

// The default recordings directory, where Asterisk keeps its recordings.
inline constexpr std::string_view kDefaultRecordings = "/var/spool/asterisk/monitor";

// The host directory that the container mounts, from the answer to the
// recordings question: the default unless the answer is longer than 2 bytes;
// a relative answer is taken against workingDirectory.
std::string recordingsPath(std::string_view answer, const std::filesystem::path& workingDirectory);

// Asks for the recordings directory and returns recordingsPath of the answer
// against the installer's working directory; fails when a relative answer
// meets a working directory that cannot be named.
Result<std::string> askRecordingsPath(const AnswerSource& source = {});
