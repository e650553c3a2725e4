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

std::string AnswerSource::answer(std::string Answers::*question, bool secret) const {
  if (!given_) return readAnswer();
  const std::string& given = (*given_).*question;
  if (!secret) console::writePlain(given + "\n");
  return given;
}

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

void waitForEnter(const AnswerSource& source) {
  if (source.typed()) {
    discardLine(stdin);
  } else {
    console::writePlain("\n");
  }
}

std::string readPassword(std::string_view prompt, const AnswerSource& source) {
  bool terminal = source.typed() && isatty(STDIN_FILENO) == 1 &&
                  tcgetattr(STDIN_FILENO, &savedTerminal) == 0;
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
  std::string password = source.answer(&Answers::password, true);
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

std::string askWithDefault(std::string_view prompt, std::string_view defaultValue, bool secret,
                           const AnswerSource& source, std::string Answers::*question) {
  std::string text(prompt);
  text.append("[").append(defaultValue).append("]: ");
  std::string answer;
  if (secret) {
    answer = readPassword(text, source);
  } else {
    console::writePlain(text);
    answer = source.answer(question);
  }
  std::string value = answer.empty() ? std::string(defaultValue) : answer;
  console::run_log::answer(prompt, value, secret);
  return value;
}

db::ConnectParams initParams(const std::string& localIP, const AnswerSource& source) {
  db::ConnectParams params;
  params.host = askWithDefault("Введите IP-адрес сервера БД ", localIP, false, source, &Answers::host);
  params.port = askWithDefault("Введите порт сервера БД ", "3306", false, source, &Answers::port);
  params.dbname =
      askWithDefault("Введите имя БД ", "asteriskcdrdb", false, source, &Answers::dbname);
  params.user = askWithDefault("Введите имя пользователя БД ", " ", false, source, &Answers::user);
  params.password =
      askWithDefault("Введите пароль пользователя БД ", " ", true, source, &Answers::password);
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

Result<std::string> askRecordingsPath(const AnswerSource& source) {
  std::string text("Введите путь к файлам записей разговоров [");
  text.append(kDefaultRecordings).append("]: ");
  console::writePlain(text);
  std::string answer = source.answer(&Answers::recordings);
  std::error_code error;
  std::string path = recordingsPath(answer, std::filesystem::current_path(error));
  console::run_log::answer(text, path);
  // Only a relative answer needs the working directory.
  if (path.front() != '/') return stepFailed(Error{"getcwd: " + error.message()});
  return path;
}
