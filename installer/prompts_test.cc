#include "prompts.h"

#include <gtest/gtest.h>

#include "bench/capture.h"
#include "console/console.h"

namespace {

using bench::escaped;

// Reads `count` answers from `input` in a child and returns them joined by "|".
std::string answers(const std::string& input, int count) {
  auto run = bench::runCaptured(
      [&] {
        std::string joined;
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
  const Case cases[] = {
      {"F12345\n", 1, "F12345"},
      {"  \t 127.0.0.1 \r\n3307\n", 2, "127.0.0.1|3307"},
      {"two words here\nnext\n", 2, "two|next"},  // the rest of a line is discarded
      {"\n\n", 2, "|"},
      {"   \n\t\r\nx\n", 3, "||x"},
      {"", 3, "||"},                    // end of input: every answer empty
      {"last-without-newline", 2, "last-without-newline|"},
      {"Пароль-Ы\n", 1, "Пароль-Ы"},
      {"a'b`c;--\n", 1, "a'b`c;--"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(answers(c.input, c.count), c.expected) << escaped(c.input);
  }
}

TEST(WaitForEnter, UsesNothingOfItsLine) {
  auto run = bench::runCaptured(
      [] {
        waitForEnter();
        console::writePlain(readAnswer());
      },
      "ignored words\nF1\n");
  EXPECT_EQ(run.out, "F1");
}

TEST(AskWithDefault, ShowsTheDefaultAndTakesItForAnEmptyAnswer) {
  auto run = bench::runCaptured(
      [] {
        std::string a = askWithDefault("Введите порт сервера БД ", "3306");
        std::string b = askWithDefault("Введите имя пользователя БД ", " ");
        std::string c = askWithDefault("Введите пароль пользователя БД ", " ", true);
        console::writePlain("<" + a + "><" + b + "><" + c + ">");
      },
      "\n\nsecret\n");
  EXPECT_EQ(run.out,
            "Введите порт сервера БД [3306]: Введите имя пользователя БД [ ]: Введите пароль "
            "пользователя БД [ ]: \n<3306>< ><secret>");
}

}  // namespace
