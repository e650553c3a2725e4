#include <signal.h>

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <span>

#include "answers.h"
#include "arguments.h"
#include "check.h"
#include "container/image_archive.h"
#include "flow.h"
#include "result.h"
#include "upgrade.h"

namespace {

// Why a driven run is refused before anything is done, under its code in the
// result document.
struct Refusal {
  std::string_view code;
  std::string text;
};

// What the command line's driven options give the run: the answers read and
// checked, and the password, before anything is done.
std::variant<Driven, Refusal> drivenBy(const CommandLine& line) {
  Driven driven;
  if (line.archive) {
    Result<container::ImageArchive> archive = container::readImageArchive(*line.archive);
    if (!archive) return Refusal{"archive_refused", archive.error().text};
    driven.archive = std::move(archive).value();
  }
  if (!line.answers) return driven;
  Result<Answers> answers = readAnswersFile(*line.answers);
  if (!answers) return Refusal{"answers_refused", answers.error().text};
  if (line.passwordFile) {
    Result<std::string> password = readPasswordFile(*line.passwordFile);
    if (!password) return Refusal{"password_file_refused", password.error().text};
    answers->password = *password;
  } else if (line.passwordStdin) {
    answers->password = readPasswordLine();
  }
  driven.answers = AnswerSource(std::move(answers).value(), *line.answers);
  return driven;
}

// Whether the arguments ask for the check, for a command line refused as a whole.
bool asksForCheck(std::span<const char* const> arguments) {
  for (const char* argument : arguments) {
    if (std::string_view(argument) == "--check") return true;
  }
  return false;
}

int refuse(std::string_view code, const std::string& text) {
  const std::string refusal = "zorvak-installer: " + text + "\n";
  std::fwrite(refusal.data(), 1, refusal.size(), stderr);
  return result::refuse(code, text);
}

}  // namespace

int main(int argc, char** argv) {
  // Writes to a terminal or pipe that has gone away fail with EPIPE, which the
  // console ignores, instead of killing the installer mid-step without its
  // fatal line and status. The docker command gets the default back.
  signal(SIGPIPE, SIG_IGN);
  const std::span<const char* const> arguments(argv + 1, static_cast<std::size_t>(argc - 1));
  const CommandLine line = parseCommandLine(arguments);
  const Command command = line.command;
  if (line.result) {
    const bool check = command == Command::refused
                           ? asksForCheck(arguments)
                           : command == Command::check || command == Command::checkOnline ||
                                 command == Command::checkUpgrade;
    const bool online = command == Command::online || command == Command::checkOnline ||
                        ((command == Command::upgrade || command == Command::checkUpgrade) &&
                         line.online);
    const char* mode = check                           ? "check"
                       : command == Command::upgrade  ? "upgrade"
                       : command == Command::rollback ? "rollback"
                                                      : "run";
    if (!result::begin(*line.result, mode, online)) {
      return refuse("result_refused", "файл результата " + *line.result +
                                          ": его каталог не открыть");
    }
  }
  if (std::optional<int> status = answerArguments(line)) {
    if (command != Command::refused) return *status;
    std::string text = line.refusal.substr(0, line.refusal.find('\n'));
    if (text.starts_with("zorvak-installer: ")) text.erase(0, 18);
    return result::refuse("arguments_refused", text);
  }
  std::variant<Driven, Refusal> driven = drivenBy(line);
  if (const Refusal* refusal = std::get_if<Refusal>(&driven)) {
    return refuse(refusal->code, refusal->text);
  }
  const Driven& given = std::get<Driven>(driven);
  const Mode upgradeMode = line.online ? Mode::online : Mode::plain;
  const std::chrono::seconds healthTimeout(line.healthTimeout);
  if (command == Command::upgrade) {
    return result::finish(runUpgrade(upgradeMode, given, healthTimeout));
  }
  if (command == Command::checkUpgrade) return result::finish(runUpgradeCheck(upgradeMode, given));
  if (command == Command::rollback) return result::finish(runRollback(given, healthTimeout));
  if (command == Command::check) return result::finish(runCheck(Mode::plain, given));
  if (command == Command::checkOnline) return result::finish(runCheck(Mode::online, given));
  return result::finish(
      runInstaller(command == Command::online ? Mode::online : Mode::plain, given));
}
