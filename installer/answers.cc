/*
 * Turns an installer's prepared answers into checked values, and takes a password from a file or a
 * stream. An answers file goes through readRegularFile into parseAnswers, which cuts it into
 * key=value lines, looks each key up in kKeys, has whyRefused judge the value and stores it in an
 * Answers. The first problem ends the parse with an Error, so a caller gets a complete Answers or
 * none. The password file shares the same reader but adds checks of owner and mode, while
 * readPasswordLine reads from an already open stream and reports no errors.
 */
#include "answers.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "console/console.h"

namespace {

using console::format;

// A key of the file and the answer it gives.
struct Key {
  std::string_view name;
  // Serves both as the place to store the value and as the key's identity: whyRefused compares it
  // to choose the extra checks.
  std::string Answers::*answer;
  bool required;
};
// Drives the lookup, the list of known keys in the refusal and the check for required keys, so a
// new key needs a row here, plus a branch in whyRefused if its values are restricted.
constexpr Key kKeys[] = {
    {"zorvak_id", &Answers::fid, true},         {"db_user", &Answers::user, true},
    {"db_host", &Answers::host, false},         {"db_port", &Answers::port, false},
    {"db_name", &Answers::dbname, false},       {"recordings", &Answers::recordings, false},
    {"host_ip", &Answers::address, false},
    {"product_version", &Answers::productVersion, false},
};

// Large enough for any answers file; a bigger one is not one.
constexpr std::size_t kLargestFile = 64 * 1024;

// A carriage return is dropped at the end only, which lets lines ending in CRLF parse like plain
// ones.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) {
    text.remove_suffix(1);
  }
  return text;
}

// Why a prompt would not take the value as it stands; empty when it would.
std::string whyRefused(const Key& key, std::string_view value) {
  if (value.empty()) {
    return key.required ? "пустое значение" : "пустое значение (чтобы взять значение по умолчанию, уберите строку)";
  }
  // Bytes are taken as unsigned, so the bytes of UTF-8 letters, 0x80 and above, are not mistaken
  // for control characters.
  for (unsigned char c : value) {
    // The prompt takes the first word of a line: the rest would be lost.
    if (c == ' ' || c == '\t') return "значение с пробелом: ответ на вопрос — одно слово";
    if (c < 0x20 || c == 0x7f) return "управляющий символ в значении";
  }
  // The order matters: std::stoul throws on text without digits or on overflow, and runs only
  // after the digit and length tests. "70000" passes those two and is refused by the range.
  if (key.answer == &Answers::port) {
    // Port 0 would be the client library's default port: it reaches no server.
    if (value.find_first_not_of("0123456789") != std::string_view::npos || value.size() > 5 ||
        std::stoul(std::string(value)) == 0 || std::stoul(std::string(value)) > 65535) {
      return "порт — число от 1 до 65535";
    }
  }
  if (key.answer == &Answers::recordings && value.size() <= 2) {
    // The prompt takes an answer of one or two bytes for a slip and gives the default.
    return "путь из одного-двух символов вопрос принял бы за опечатку; укажите каталог полностью "
           "или уберите строку";
  }
  if (key.answer == &Answers::productVersion &&
      value.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-") !=
          std::string_view::npos) {
    // It names the image, the container and the archive's file.
    return "версия — буквы, цифры и «._-»";
  }
  if (key.answer == &Answers::address) {
    // Sized for the larger IPv6 form, so both attempts can write into it; only the verdict is
    // used.
    unsigned char address[sizeof(in6_addr)];
    const std::string text(value);
    if (inet_pton(AF_INET, text.c_str(), address) != 1 &&
        inet_pton(AF_INET6, text.c_str(), address) != 1) {
      return "не IP-адрес";
    }
  }
  return {};
}

// A key as the refusal shows it: control characters as "?".
std::string shown(std::string_view text) {
  std::string name(text);
  for (char& c : name) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return name;
}

Error refused(std::string text) { return Error{std::move(text)}; }

std::string systemError(std::string_view operation, std::string_view path, int error) {
  return format("%s %s: %s", {operation, path, std::strerror(error)});
}

// The whole of a regular file, read through one descriptor; refused when it
// is not one (a FIFO is never waited on) or too large.
Result<std::string> readRegularFile(const std::string& path, struct stat& info) {
  // O_NONBLOCK lets the open of a FIFO return at once, so that the type check below can refuse it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return refused(systemError("не открыть", path, errno));
  std::string text;
  if (::fstat(fd, &info) != 0) {
    // Saved first, because close may overwrite errno.
    const int error = errno;
    ::close(fd);
    return refused(systemError("не прочитать", path, error));
  }
  if (!S_ISREG(info.st_mode)) {
    ::close(fd);
    return refused(format("%s — не обычный файл", {path}));
  }
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      return refused(systemError("не прочитать", path, error));
    }
    if (n == 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
    // Checked after each chunk, so at most one chunk beyond the limit is held; a file of exactly
    // 65536 bytes still passes.
    if (text.size() > kLargestFile) {
      ::close(fd);
      return refused(format("%s: слишком большой файл", {path}));
    }
  }
  ::close(fd);
  return text;
}

// Without a newline the whole text is the line. Blanks are kept, since they may belong to a
// password.
std::string firstLine(std::string_view text) {
  std::string line(text.substr(0, text.find('\n')));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace

Result<Answers> parseAnswers(std::string_view text) {
  Answers answers;
  // Holds views of the names in kKeys, not of the text being parsed.
  std::set<std::string_view> given;
  std::size_t number = 0;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view raw = text.substr(0, end);
    // On a last line without a newline, end is npos and end + 1 would wrap to 0, removing nothing
    // and looping forever.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    // Blank and comment lines count too, so the number matches what an editor shows.
    ++number;
    const std::string_view line = trimmed(raw);
    if (line.empty() || line.front() == '#') continue;
    const std::string where = "строка " + std::to_string(number);
    // Only the first "=" separates: "db_name=a=b" gives the value "a=b".
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) {
      return refused(format("%s: нет «=»: ожидается ключ=значение", {where}));
    }
    const std::string_view name = trimmed(line.substr(0, equals));
    const std::string_view value = trimmed(line.substr(equals + 1));
    const Key* key = nullptr;
    for (const Key& each : kKeys) {
      if (each.name == name) key = &each;
    }
    if (key == nullptr) {
      std::string known;
      for (const Key& each : kKeys) known += (known.empty() ? "" : ", ") + std::string(each.name);
      return refused(format("%s: неизвестный ключ «%s» (известны: %s)",
                            {where, shown(name), known}));
    }
    if (!given.insert(key->name).second) {
      return refused(format("%s: ключ %s повторён", {where, key->name}));
    }
    if (std::string why = whyRefused(*key, value); !why.empty()) {
      return refused(format("%s: %s: %s", {where, key->name, why}));
    }
    answers.*(key->answer) = std::string(value);
  }
  // Possible only after the last line, as keys may come in any order.
  for (const Key& each : kKeys) {
    if (each.required && !given.contains(each.name)) {
      return refused(format("нет ключа %s: он обязателен", {each.name}));
    }
  }
  return answers;
}

Result<Answers> readAnswersFile(const std::string& path) {
  struct stat info {};
  Result<std::string> text = readRegularFile(path, info);
  if (!text) return refused("файл ответов: " + text.error().text);
  Result<Answers> answers = parseAnswers(*text);
  if (!answers) return refused(format("файл ответов %s, %s", {path, answers.error().text}));
  return answers;
}

Result<std::string> readPasswordFile(const std::string& path) {
  struct stat info {};
  Result<std::string> text = readRegularFile(path, info);
  if (!text) return refused("файл пароля: " + text.error().text);
  // The owner and mode come from fstat on the descriptor that was read, so they describe that very
  // file even if the path has since been replaced.
  if (info.st_uid != ::geteuid()) {
    return refused(format("файл пароля %s принадлежит другому пользователю: нужен файл того, "
                          "кто запускает установщик",
                          {path}));
  }
  // The mask covers all group and other bits: 0640 leaves 040 and is refused, 0600 and 0400 leave
  // 0.
  if ((info.st_mode & 077) != 0) {
    return refused(format("файл пароля %s доступен не только владельцу; сделайте chmod 600 %s",
                          {path, path}));
  }
  return firstLine(*text);
}

std::string readPasswordLine(std::FILE* in) {
  std::string line;
  // An int, so that EOF stays distinct from the byte 0xFF.
  int c;
  while ((c = std::getc(in)) != EOF && c != '\n') line.push_back(static_cast<char>(c));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}
