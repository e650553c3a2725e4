// The installer's command line. Without arguments the installer runs; --check
// checks the host and the database and shows the run's plan without changing
// anything; --online runs on a PBX that is taking calls (with --check, checks
// for that run); --upgrade brings an installation to the vendor's version
// (with --check, checks it) and --rollback back to the version kept; --help and
// --version print what they show and end; every other argument is refused.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

enum class Command {
  run, check, online, checkOnline, help, version, refused, upgrade, checkUpgrade, rollback
};

// How long an upgrade or a rollback waits for the web interface by default.
inline constexpr int kDefaultHealthTimeout = 120;

// The command that the arguments after the program's name ask for: none is the
// run; one known option is that option; --check and --online together, in
// either order, are the check of the online run; anything else is refused.
Command parseArguments(std::span<const char* const> arguments);

// One screen: what the installer does and needs, the services and the support
// address it was built with (never an access token), where its documentation is.
std::string helpText();

// The installer's version, then the versions of the libraries linked in: the
// HTTPS client's on one line, MariaDB Connector/C's on the next.
std::string versionText();

// What the command line asks for: the command, and the options of a driven
// run or check, each given at most once. An option's value is the next
// argument or follows "=" in the same one (--answers=FILE).
struct CommandLine {
  Command command = Command::run;
  std::optional<std::string> answers;       // --answers FILE
  std::optional<std::string> passwordFile;  // --db-password-file FILE
  bool passwordStdin = false;               // --db-password-stdin
  std::optional<std::string> result;        // --result FILE
  std::optional<std::string> archive;       // --archive FILE
  bool online = false;                      // --online, also with --upgrade
  int healthTimeout = kDefaultHealthTimeout;  // --health-timeout SECONDS
  // The refusal (written to standard error) when command is refused.
  std::string refusal = {};
};
CommandLine parseCommandLine(std::span<const char* const> arguments);

// The line written to standard error, after the refusal, when an argument is refused.
inline constexpr std::string_view kUsage =
    "Использование: zorvak-installer [--check] [--online] [--answers ФАЙЛ [--db-password-file "
    "ФАЙЛ | --db-password-stdin]] [--result ФАЙЛ] [--archive ФАЙЛ] [--upgrade | --rollback] "
    "[--health-timeout СЕКУНДЫ] | --help | --version\n";

// What is written to standard error for refused arguments: the first argument
// that is refused, by name (an unknown one, one given twice, or one that cannot
// join the options before it), then the usage line. Control characters of the argument are shown as "?".
std::string refusalText(std::span<const char* const> arguments);

// Answers the command line: prints what --help or --version asks for, or the
// usage for a refused argument, and returns the exit status (0, or 2 for a
// refused argument, 1 when the text could not be written); nullopt when the run
// or the check goes ahead.
std::optional<int> answerArguments(const CommandLine& line);
