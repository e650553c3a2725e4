/*
 * Runs the prompt functions against scripted standard input and compares what comes out. Code that
 * reads runs inside a lambda given to support::runCaptured along with its input, and the values it
 * obtained come back only as text it writes itself, so they are checked together with the prompts
 * through run.out. recordingsPath reads nothing and is called directly. The expected strings
 * repeat the Russian prompts exactly, so rewording one in prompts.cc means changing it here too.
 */
#include "prompts.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "console/console.h"
#include "support/capture.h"

namespace {

using support::escaped;

// Reads `count` answers from `input` in a child and returns them joined by "|".
std::string answers(const std::string& input, int count) {
  auto run = support::runCaptured(
      [&] {
        std::string joined;
        // The bar goes before every answer but the first, so empty answers stay countable: two of
        // them give "|", three give "||".
        for (int i = 0; i < count; ++i) joined += (i ? "|" : "") + readAnswer();
        console::writePlain(joined);
      },
      input);
  return run.out;
}

TEST(ReadAnswer, TakesTheFirstWordOfEachLine) {
  struct Case {
    std::string input;
    int count;
    std::string expected;
  };
  // In the second case the word ends at the space, and the rest of that line, "\r\n", is
  // discarded, so the next read starts at 3307. A newline is not skipped as a leading blank, which
  // is why a blank line yields an empty answer instead of taking the next line's word.
  const Case cases[] = {
      {"F12345\n", 1, "F12345"},
      {"  \t 127.0.0.1 \r\n3307\n", 2, "127.0.0.1|3307"},
      {"two words here\nnext\n", 2, "two|next"},  // the rest of a line is discarded
      {"\n\n", 2, "|"},
      {"   \n\t\r\nx\n", 3, "||x"},
      {"", 3, "||"},  // end of input: every answer empty
      {"last-without-newline", 2, "last-without-newline|"},
      {"Пароль-Ы\n", 1, "Пароль-Ы"},
      {"a'b`c;--\n", 1, "a'b`c;--"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(answers(c.input, c.count), c.expected) << escaped(c.input);
  }
}

TEST(WaitForEnter, UsesNothingOfItsLine) {
  auto run = support::runCaptured(
      [] {
        // Must consume the newline as well: if it were left behind, the following readAnswer would
        // return an empty text instead of F1.
        waitForEnter();
        console::writePlain(readAnswer());
      },
      "ignored words\nF1\n");
  EXPECT_EQ(run.out, "F1");
}

TEST(AskWithDefault, ShowsTheDefaultAndTakesItForAnEmptyAnswer) {
  auto run = support::runCaptured(
      [] {
        std::string a = askWithDefault("Введите порт сервера БД ", "3306");
        std::string b = askWithDefault("Введите имя пользователя БД ", " ");
        std::string c = askWithDefault("Введите пароль пользователя БД ", " ", true);
        console::writePlain("<" + a + "><" + b + "><" + c + ">");
      },
      "\n\nsecret\n");
  // Typed answers are not written back, so the prompts run together; the single newline is the one
  // readPassword writes after its answer.
  EXPECT_EQ(run.out,
            "Введите порт сервера БД [3306]: Введите имя пользователя БД [ ]: Введите пароль "
            "пользователя БД [ ]: \n<3306>< ><secret>");
}

TEST(InitParams, AsksTheFiveValuesInOrderWithTheirDefaults) {
  auto run = support::runCaptured(
      [] {
        db::ConnectParams p = initParams("192.0.2.7");
        console::writePlain("<" + p.host + "><" + p.port + "><" + p.dbname + "><" + p.user +
                            "><" + p.password + ">");
      },
      "\n\n\n\n\n");
  EXPECT_EQ(run.out,
            "Введите IP-адрес сервера БД [192.0.2.7]: Введите порт сервера БД [3306]: Введите имя "
            "БД [asteriskcdrdb]: Введите имя пользователя БД [ ]: Введите пароль пользователя БД "
            "[ ]: \n<192.0.2.7><3306><asteriskcdrdb>< >< >");

  run = support::runCaptured(
      [] {
        db::ConnectParams p = initParams("");
        console::writePlain("<" + p.host + "><" + p.port + "><" + p.dbname + "><" + p.user +
                            "><" + p.password + ">");
      },
      "db.local x\n3307\nasterisk y\nuser\npass word\n");
  // Each value is cut at its first space, the password included: "pass word" arrives as "pass".
  EXPECT_TRUE(run.out.ends_with("<db.local><3307><asterisk><user><pass>")) << escaped(run.out);
}

TEST(RecordingsPath, ShortAnswersTakeTheDefault) {
  const std::filesystem::path work = "/opt/install";
  const std::pair<std::string, std::string> cases[] = {
      {"", "/var/spool/asterisk/monitor"},
      {"/", "/var/spool/asterisk/monitor"},   // not the host's whole file system
      {"/a", "/var/spool/asterisk/monitor"},  // 2 bytes
      {".", "/var/spool/asterisk/monitor"},   // not the working directory
      {"~", "/var/spool/asterisk/monitor"},
      {"/var/spool/asterisk/monitor", "/var/spool/asterisk/monitor"},
      {"/ё", "/ё"},  // one Cyrillic letter is 2 bytes: 3 with the "/"
      {"/srv/записи", "/srv/записи"},
  };
  for (const auto& [answer, path] : cases) {
    EXPECT_EQ(recordingsPath(answer, work), path) << escaped(answer);
  }
}

// Docker would take a relative source of -v for a volume of its own name.
TEST(RecordingsPath, RelativeAnswerIsTakenAgainstTheWorkingDirectory) {
  const std::filesystem::path work = "/opt/install";
  const std::pair<std::string, std::string> cases[] = {
      {"records", "/opt/install/records"},
      {"abc", "/opt/install/abc"},
      {"./rec/ords", "/opt/install/rec/ords"},
      {"../monitor", "/opt/monitor"},
      {"records/", "/opt/install/records/"},
      // An absolute answer stays exactly as typed.
      {"/srv//records/./x/", "/srv//records/./x/"},
      {"/srv/../records", "/srv/../records"},
  };
  // "../monitor" becomes /opt/install/../monitor and then /opt/monitor by text alone, so none of
  // these directories has to exist.
  for (const auto& [answer, path] : cases) {
    EXPECT_EQ(recordingsPath(answer, work), path) << escaped(answer);
  }
}

TEST(AskRecordingsPath, PromptsAndResolvesAgainstTheWorkingDirectory) {
  char pattern[] = "/tmp/prompts-test-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  // The working directory is reported with symbolic links resolved, so the expected path must be
  // resolved too, in case /tmp is a link.
  const std::filesystem::path dir = std::filesystem::canonical(pattern);
  auto run = support::runCaptured(
      [&] {
        // On failure the child leaves before any prompt is written, so the comparison below fails.
        if (chdir(dir.c_str()) != 0) _exit(99);
        console::writePlain("<" + console::orFail(askRecordingsPath()) + ">");
      },
      "records\n");
  // The directory is still empty here, since asking only computes the path and never creates
  // "records".
  std::filesystem::remove(dir);
  EXPECT_EQ(run.out, "Введите путь к файлам записей разговоров [/var/spool/asterisk/monitor]: <" +
                         (dir / "records").string() + ">");
}

}  // namespace
