/*
 * Checks the exact bytes the console functions send to the terminal. Each call runs inside a
 * lambda given to runCaptured, whose result holds standard output, standard error and the exit
 * status. Fixed texts are compared whole, while lines with a date in them are matched by a regular
 * expression or cut after the stamp. Many comparisons pass both sides through escaped.
 */
#include "console/console.h"

#include <gtest/gtest.h>

#include <regex>

#include "support/capture.h"
#include "settings.h"

namespace {

using support::escaped;
using support::runCaptured;

// What printInfo puts after its text. It is a std::string, so that a plain literal can be joined
// to it with +.
const std::string kClose = "\x1b[39m\x1b[39m\x1b[39m\n";

TEST(Console, PrintInfoWritesTheTextInBrightCyanWithThreeClosings) {
  auto run = runCaptured([] { console::printInfo("Привет"); });
  EXPECT_EQ(escaped(run.out), escaped("\x1b[96mПривет" + kClose));
  EXPECT_EQ(run.err, "");
}

// The text's own trailing newline comes before the closing sequences, and the newline in kClose
// still follows them.
TEST(Console, PrintInfoKeepsLeadingAndTrailingNewlines) {
  auto run = runCaptured([] { console::printInfo("\nРаботы с БД завершены.\n"); });
  EXPECT_EQ(escaped(run.out), escaped("\x1b[96m\nРаботы с БД завершены.\n" + kClose));
}

TEST(Console, PrintInfofFillsEachDirectiveInTurn) {
  struct Case {
    std::string format;
    std::vector<std::string> values;
    std::string text;
  };
  // The double blank in the first case is one from the value and one from the format. A lone "%"
  // stays as it is, and a "%s" inside a value is not filled again.
  const Case cases[] = {
      {"%s %s", {"Создаю таблицу ", "cdr"}, "Создаю таблицу  cdr"},
      {"Создаю поле %s в таблице %s", {"src", "cdr"}, "Создаю поле src в таблице cdr"},
      {"без директив 100%", {}, "без директив 100%"},
      {"%s", {"a%sb"}, "a%sb"},
  };
  for (const Case& c : cases) {
    std::string fmt = c.format;
    std::vector<std::string> v = c.values;
    auto run = runCaptured([&] {
      // An initializer_list cannot be built from a vector, so each count of values has its own
      // call. A case with three values would print nothing here and needs a further line.
      if (v.empty()) console::printInfof(fmt);
      if (v.size() == 1) console::printInfof(fmt, {v[0]});
      if (v.size() == 2) console::printInfof(fmt, {v[0], v[1]});
    });
    EXPECT_EQ(escaped(run.out), escaped("\x1b[96m" + c.text + kClose)) << c.format;
  }
}

// The header holds the local date and time and the calling statement's file and line.
TEST(Console, WarningAndErrorCarryTagAndHeader) {
  int line = 0;
  auto warning = runCaptured([&] {
    line = __LINE__ + 1;
    console::printWarning("две\nстроки");
  });
  // regex_match must cover the whole output, so stray bytes before the tag or after the last
  // newline fail too. The newline inside the text stays unindented.
  std::regex header(
      "\x1b\\[33mWARNING \x1b\\[39m\x1b\\[90m\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2} "
      "console/console_test\\.cc:(\\d+) ->\x1b\\[39m \x1b\\[96mдве\nстроки\x1b\\[39m\x1b\\[39m\x1b\\[39m\n");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(warning.out, match, header)) << escaped(warning.out);

  auto error = runCaptured([] { console::printError("сбой"); });
  EXPECT_TRUE(std::regex_match(
      error.out, std::regex("\x1b\\[31mERROR \x1b\\[39m\x1b\\[90m[-0-9]{10} [:0-9]{8} "
                            "console/console_test\\.cc:\\d+ ->\x1b\\[39m \x1b\\[96mсбой"
                            "\x1b\\[39m\x1b\\[39m\x1b\\[39m\n")))
      << escaped(error.out);
}

TEST(Console, WrapColorPutsTheColourBeforeAndTheDefaultAfter) {
  EXPECT_EQ(console::wrapColor("x", console::kYellow), "\x1b[33mx\x1b[39m");
  // An empty text still gets both sequences.
  EXPECT_EQ(console::wrapColor("", console::kRed), "\x1b[31m\x1b[39m");
}

TEST(Console, WrappedWarningShowsInTheWrappersColour) {
  auto run = runCaptured([] { console::printInfo(console::wrapColor("!", console::kYellow)); });
  // The inner yellow comes after printInfo's cyan and so takes effect. The wrapper's own
  // default-colour sequence then stands before the three usual ones, four in all.
  EXPECT_EQ(escaped(run.out), escaped("\x1b[96m\x1b[33m!\x1b[39m" + kClose));
}

TEST(Console, LogLinesCarryTheDateAndEndInOneNewline) {
  struct Case {
    bool fatal;
    std::string text;
    std::string tail;
    int status;
  };
  // logLine adds a newline even to a text that ends in one, while fatal adds it only when it is
  // absent, also to an empty text.
  const Case cases[] = {
      {false, "строка", "строка\n", 0},
      {false, "строка\n", "строка\n\n", 0},
      {true, "exit status 1", "exit status 1\n", 1},
      {true, "уже с переводом\n", "уже с переводом\n", 1},
      {true, "", "\n", 1},
  };
  for (const Case& c : cases) {
    auto run = runCaptured([&] {
      // fatal does not return, so logLine is reached only in the cases that expect status 0.
      if (c.fatal) console::fatal(c.text);
      console::logLine(c.text);
    });
    std::regex prefix("\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} ");
    // The stamp takes 20 bytes: 10 for the date, 8 for the time and two blanks. The check must
    // come first, because substr(20) throws on a shorter text.
    ASSERT_GE(run.err.size(), 20u) << escaped(c.text);
    EXPECT_TRUE(std::regex_match(run.err.substr(0, 20), prefix)) << escaped(run.err);
    EXPECT_EQ(escaped(run.err.substr(20)), escaped(c.tail));
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.exitStatus, c.status);
  }
}

TEST(Console, FatalOfAnErrorWritesItsText) {
  auto run = runCaptured([] { console::fatal(Error{"Error 1045: Access denied"}); });
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(run.err.substr(20), "Error 1045: Access denied\n");
}

TEST(Console, GeneralFailureMessageNamesTheSupportAddress) {
  EXPECT_EQ(console::generalFailureMessage(), std::string("Что-то пошло не так.\nПришлите выхлоп установщика на ") +
                                                 settings::supportAddress + "\n");
}

TEST(Console, PlainTextIsWrittenUnchanged) {
  auto run = runCaptured([] {
    // writePlain adds no newline; the one after the prompt comes from the empty writeLine.
    console::writePlain("Введите порт сервера БД [3306]: ");
    console::writeLine("");
    console::writeLine("Загрузка завершена");
  });
  EXPECT_EQ(run.out, "Введите порт сервера БД [3306]: \nЗагрузка завершена\n");
}

}  // namespace
