/*
 * Feeds parseAnswers whole texts and holds it to the exact record or the exact refusal, then does
 * the same for the two password readers. The parser's tests need no files. The PasswordFile
 * fixture gives each of its tests a fresh directory with one password file, whose mode the test
 * sets before reading it. readPasswordLine reads a temporary stream in place of standard input.
 */
#include "answers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "support/capture.h"

namespace {

// One text joins a comment, a blank line, blanks round a key and its value, a CRLF line end and a
// path beyond ASCII: `  db_user = asterisk \r\n` must come out as `asterisk`.
TEST(ParseAnswers, TakesEachKeyIntoItsAnswerAndLeavesTheRestToTheDefaults) {
  Result<Answers> answers = parseAnswers(
      "# the PBX of the first floor\n"
      "\n"
      "zorvak_id=F10001\n"
      "  db_user = asterisk \r\n"
      "db_port=3307\n"
      "recordings=/srv/записи\n");
  ASSERT_TRUE(answers) << answers.error().text;
  EXPECT_EQ(answers->fid, "F10001");
  EXPECT_EQ(answers->user, "asterisk");
  EXPECT_EQ(answers->port, "3307");
  EXPECT_EQ(answers->recordings, "/srv/записи");
  EXPECT_EQ(answers->host, "");  // the prompt's default
  EXPECT_EQ(answers->dbname, "");
  EXPECT_EQ(answers->address, "");
  EXPECT_EQ(answers->password, "");
}

TEST(ParseAnswers, RefusesWhatNoPromptWouldTakeNamingTheLine) {
  const std::string required = "zorvak_id=F1\ndb_user=u\n";
  struct Case {
    std::string text;
    std::string refusal;
  };
  for (const Case& each : std::vector<Case>{
           {"db_user=u\n", "нет ключа zorvak_id: он обязателен"},
           {"zorvak_id=F1\n", "нет ключа db_user: он обязателен"},
           {"", "нет ключа zorvak_id: он обязателен"},
           {required + "db_pass=secret\n", "строка 3: неизвестный ключ «db_pass» (известны: "
                                           "zorvak_id, db_user, db_host, db_port, db_name, "
                                           "recordings, host_ip, product_version)"},
           {required + "zorvak_id=F2\n", "строка 3: ключ zorvak_id повторён"},
           {required + "db_host\n", "строка 3: нет «=»: ожидается ключ=значение"},
           {required + "db_host=a b\n",
            "строка 3: db_host: значение с пробелом: ответ на вопрос — одно слово"},
           {required + "db_name=a\x01" "b\n", "строка 3: db_name: управляющий символ в значении"},
           {"zorvak_id=\ndb_user=u\n", "строка 1: zorvak_id: пустое значение"},
           {required + "db_port=0\n", "строка 3: db_port: порт — число от 1 до 65535"},
           {required + "db_port=65536\n", "строка 3: db_port: порт — число от 1 до 65535"},
           {required + "db_port=33o6\n", "строка 3: db_port: порт — число от 1 до 65535"},
           {required + "recordings=/a\n",
            "строка 3: recordings: путь из одного-двух символов вопрос принял бы за опечатку; "
            "укажите каталог полностью или уберите строку"},
           {required + "host_ip=pbx.local\n", "строка 3: host_ip: не IP-адрес"},
           {required + "db_\x1b[2Jx=1\n", "строка 3: неизвестный ключ «db_?[2Jx» (известны: "
                                          "zorvak_id, db_user, db_host, db_port, db_name, "
                                          "recordings, host_ip, product_version)"},
       }) {
    Result<Answers> answers = parseAnswers(each.text);
    ASSERT_FALSE(answers) << support::escaped(each.text);
    EXPECT_EQ(answers.error().text, each.refusal) << support::escaped(each.text);
  }
}

class PasswordFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the directory's name over the six X's, so the pattern has to be a writable
    // array.
    char pattern[] = "/tmp/zorvak-password.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    path_ = dir_ + "/password";
    // The temporary stream closes at the end of the statement, so the text is in the file before a
    // test reads it.
    std::ofstream(path_) << "Pw with blank\r\nsecond line\n";
  }
  void TearDown() override {
    // rmdir removes only an empty directory, so the file goes first.
    std::remove(path_.c_str());
    rmdir(dir_.c_str());
  }
  std::string dir_;
  std::string path_;
};

TEST_F(PasswordFile, TakesTheFirstLineOfAFileOnlyItsOwnerMayRead) {
  ASSERT_EQ(chmod(path_.c_str(), 0600), 0);
  Result<std::string> password = readPasswordFile(path_);
  ASSERT_TRUE(password) << password.error().text;
  EXPECT_EQ(*password, "Pw with blank");
  // The owner's write bit is not required: 0400 passes as 0600 does.
  ASSERT_EQ(chmod(path_.c_str(), 0400), 0);
  EXPECT_TRUE(readPasswordFile(path_));
}

TEST_F(PasswordFile, RefusesAFileThatOthersMayReadOrThatIsNoFile) {
  // Group read, others read, group read and write, group execute, others execute: one bit beyond
  // the owner's is enough for the refusal.
  for (mode_t mode : {0640, 0604, 0660, 0610, 0601}) {
    ASSERT_EQ(chmod(path_.c_str(), mode), 0);
    Result<std::string> password = readPasswordFile(path_);
    ASSERT_FALSE(password) << std::oct << mode;
    EXPECT_EQ(password.error().text, "файл пароля " + path_ +
                                         " доступен не только владельцу; сделайте chmod 600 " +
                                         path_);
  }
  // mkdtemp creates the directory with mode 0700, so this refusal is about its type and not its
  // permissions.
  Result<std::string> directory = readPasswordFile(dir_);
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().text, "файл пароля: " + dir_ + " — не обычный файл");
  Result<std::string> missing = readPasswordFile(dir_ + "/none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text,
            "файл пароля: не открыть " + dir_ + "/none: No such file or directory");
}

TEST(PasswordLine, IsTheFirstLineOfTheInputWithoutItsEnd) {
  for (const auto& [input, expected] : std::vector<std::pair<std::string, std::string>>{
           {"secret\nrest\n", "secret"}, {"two words\r\n", "two words"}, {"", ""}, {"x", "x"}}) {
    std::FILE* in = std::tmpfile();
    ASSERT_NE(in, nullptr);
    std::fwrite(input.data(), 1, input.size(), in);
    // A stream that was written must be repositioned before it is read; this also puts the read at
    // the first byte.
    std::rewind(in);
    EXPECT_EQ(readPasswordLine(in), expected) << support::escaped(input);
    std::fclose(in);
  }
}

}  // namespace
