#include "prompts.h"

#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <system_error>

#include "console/console.h"
#include "console/run_log.h"

namespace {

bool isBlank(int c) { return c != '\n' && std::isspace(c); }

void discardLine(std::FILE* in) {
  int c;
  while ((c = std::getc(in)) != EOF && c != '\n') {
  }
}

// The terminal settings saved before the echo was switched off; the signal
// handler restores them before the signal ends the run (with the log's last entry).
termios savedTerminal;
volatile sig_atomic_t echoIsOff = 0;
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

void restoreEchoAndDie(int signo) {
  if (echoIsOff) tcsetattr(STDIN_FILENO, TCSAFLUSH, &savedTerminal);
  console::run_log::endBySignal(signo);
}

}  // namespace

std::string readAnswer(std::FILE* in) {
  int c = std::getc(in);
  while (c != EOF && isBlank(c)) c = std::getc(in);
  std::string answer;
  while (c != EOF && !std::isspace(c)) {
    answer.push_back(static_cast<char>(c));
    c = std::getc(in);
  }
  if (c != EOF && c != '\n') discardLine(in);
  return answer;
}

void waitForEnter() { discardLine(stdin); }

std::string readPassword(std::string_view prompt) {
  bool terminal = isatty(STDIN_FILENO) == 1 && tcgetattr(STDIN_FILENO, &savedTerminal) == 0;
  struct sigaction previous[std::size(kEndingSignals)];
  if (terminal) {
    struct sigaction restore {};
    restore.sa_handler = restoreEchoAndDie;
    sigemptyset(&restore.sa_mask);
    for (size_t i = 0; i < std::size(kEndingSignals); ++i) {
      sigaction(kEndingSignals[i], &restore, &previous[i]);
    }
    termios silent = savedTerminal;
    silent.c_lflag &= ~ECHO;
    echoIsOff = 1;
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &silent);
  }
  // The prompt appears only once the echo is off: what is typed after it is
  // neither shown nor discarded by the switch.
  console::writePlain(prompt);
  std::string password = readAnswer();
  if (terminal) {
    // TCSADRAIN: what the user typed ahead of the next question stays readable.
    tcsetattr(STDIN_FILENO, TCSADRAIN, &savedTerminal);
    echoIsOff = 0;
    for (size_t i = 0; i < std::size(kEndingSignals); ++i) {
      sigaction(kEndingSignals[i], &previous[i], nullptr);
    }
  }
  console::writeLine("");
  return password;
}

std::string askWithDefault(std::string_view prompt, std::string_view defaultValue, bool secret) {
  std::string text(prompt);
  text.append("[").append(defaultValue).append("]: ");
  std::string answer;
  if (secret) {
    answer = readPassword(text);
  } else {
    console::writePlain(text);
    answer = readAnswer();
  }
  std::string value = answer.empty() ? std::string(defaultValue) : answer;
  console::run_log::answer(prompt, value, secret);
  return value;
}

db::ConnectParams initParams(const std::string& localIP) {
  db::ConnectParams params;
  params.host = askWithDefault("Введите IP-адрес сервера БД ", localIP);
  params.port = askWithDefault("Введите порт сервера БД ", "3306");
  params.dbname = askWithDefault("Введите имя БД ", "asteriskcdrdb");
  params.user = askWithDefault("Введите имя пользователя БД ", " ");
  params.password = askWithDefault("Введите пароль пользователя БД ", " ", true);
  return params;
}

std::string recordingsPath(std::string_view answer, const std::filesystem::path& workingDirectory) {
  // One or two bytes ("/", ".", "~", "/a") are a slip of the keyboard, not the
  // directory where a PBX keeps its recordings: "/" would hand the container
  // the host's whole file system, "." the installer's working directory.
  if (answer == kDefaultRecordings || answer.size() <= 2) return std::string(kDefaultRecordings);
  // Docker takes a relative source of -v for the name of a volume of its own:
  // the container would see an empty volume instead of the recordings.
  if (answer.front() != '/') {
    return (workingDirectory / std::filesystem::path(answer)).lexically_normal().string();
  }
  return std::string(answer);
}

Result<std::string> askRecordingsPath() {
  std::string text("Введите путь к файлам записей разговоров [");
  text.append(kDefaultRecordings).append("]: ");
  console::writePlain(text);
  std::string answer = readAnswer();
  std::error_code error;
  std::string path = recordingsPath(answer, std::filesystem::current_path(error));
  console::run_log::answer(text, path);
  // Only a relative answer needs the working directory.
  if (path.front() != '/') return stepFailed(Error{"getcwd: " + error.message()});
  return path;
}
