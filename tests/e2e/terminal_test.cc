// The installer on a real pseudo-terminal: the password is not echoed and the
// echo comes back, also after Ctrl-C at that prompt; the spinner draws in colour
// unless TERM is dumb; the progress line is redrawn in place.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>

#include "e2e/installer_run.h"
#include "standin/download_site.h"
#include "support/capture.h"
#include "support/test_db.h"

namespace e2e {
namespace {

using support::escaped;

const std::string kPassword = "Sekret-Pw-42";

class Terminal : public ::testing::Test {
 protected:
  void SetUp() override {
    service_.addCustomer("F12345", usualCustomer("2.3"));
    site_.serveArchive("12345", "2.3", 300000);
    ASSERT_TRUE(service_.start().ok());
  }

  // Answers up to the password prompt, which gets `password`.
  static std::vector<Exchange> upToPassword(const std::string& database,
                                            const std::string& password) {
    auto server = support::testServerParams();
    return {
        {"Enter - продолжить", "\n"},
        {"ZorvakID: ", "F12345\n"},
        {"сервера БД [", "127.0.0.1\n"},
        {"[3306]: ", server.port + "\n"},
        {"[asteriskcdrdb]: ", database + "\n"},
        {"пользователя БД [ ]: ", server.user + "\n"},
        {"пароль пользователя БД [ ]: ", password},
    };
  }

  standin::StandinService service_;
  standin::DownloadSite site_{service_};
};

TEST_F(Terminal, PasswordIsNotEchoedAndEchoComesBack) {
  auto script = upToPassword("no_such_db", kPassword + "\n");
  auto run = runInstallerOnTerminal({}, "xterm-256color", script);
  ASSERT_TRUE(run.allExchanged) << escaped(run.screen);
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_EQ(run.screen.find(kPassword), std::string::npos) << escaped(run.screen);
  // The database name was echoed as typed; after the hidden password the
  // installer ends the line itself.
  EXPECT_NE(run.screen.find("[asteriskcdrdb]: no_such_db\r\n"), std::string::npos);
  EXPECT_NE(run.screen.find("пароль пользователя БД [ ]: \r\n"), std::string::npos)
      << escaped(run.screen);
  EXPECT_TRUE(run.echoAfter);
}

// Ctrl-C ends the run by SIGINT wherever it comes, with the echo on, and the
// run's log says so as its last entry.
TEST_F(Terminal, CtrlCEndsTheRunWithEchoOnAndSaysSoInTheLog) {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer holds a caught signal back until the thread next enters a
  // call it intercepts; by then the password prompt has put its handler away
  // and the signal is dropped. Without the sanitizer the handler runs at once.
  GTEST_SKIP() << "a signal caught at the password prompt is held back under ThreadSanitizer";
#endif
  struct Case {
    const char* name;
    std::vector<Exchange> script;
  };
  const Case cases[] = {
      {"at the backup warning", {{"Enter - продолжить", "\x03"}}},
      {"at the password prompt", upToPassword("no_such_db", "half\x03")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir work;
    RunOptions options;
    options.workDir = work.path();
    auto run = runInstallerOnTerminal(options, "xterm-256color", c.script);
    ASSERT_TRUE(run.allExchanged) << escaped(run.screen);
    EXPECT_EQ(run.signal, SIGINT);
    EXPECT_EQ(run.screen.find("half"), std::string::npos);
    EXPECT_TRUE(run.echoAfter);
    const std::string log = support::readFile(work.path() + "/zorvak-installer.log");
    EXPECT_TRUE(std::regex_search(log, std::regex("\n\\d{4}-\\d\\d-\\d\\d "
                                                  "\\d\\d:\\d\\d:\\d\\d\\.\\d{3} run "
                                                  "interrupted by signal 2 \\(SIGINT\\)\n$")))
        << log;
  }
}

TEST_F(Terminal, CompleteRunAsTheAdministratorSeesIt) {
  struct Case {
    std::string term;
    std::string frame;     // a frame of the spinner as drawn on this terminal
    std::string notFrame;  // a frame it must never draw
  };
  const Case cases[] = {
      {"xterm-256color", "\r\x1b[K\r\x1b[37m|\x1b[0m ", "\r\x1b[K\r| "},
      {"dumb", "\r\x1b[K\r| ", "\x1b[37m"},
  };
  for (const Case& c : cases) {
    support::ScratchDatabase scratch;
    auto server = support::testServerParams();
    auto script = upToPassword(scratch.name(), server.password + "\n");
    script.push_back({"[/var/spool/asterisk/monitor]: ", "\n"});
    // The spinner turns while docker works: docker answers once its second
    // frame is on the screen.
    TempDir signals;
    const std::string turned = signals.path() + "/turned";
    std::string secondFrame = c.frame;
    secondFrame.replace(secondFrame.find('|'), 1, "/");
    script.push_back({"Устанавливаю docker-контейнер", ""});
    script.push_back({c.frame, ""});
    script.push_back({secondFrame, "", turned});
    RunOptions options;
    options.env["FAKE_DOCKER_WAIT_FOR"] = turned;
    auto run = runInstallerOnTerminal(options, c.term, script);
    ASSERT_TRUE(run.allExchanged) << c.term << escaped(run.screen);
    EXPECT_EQ(run.exitStatus, 0) << c.term << escaped(run.screen);
    EXPECT_NE(run.screen.find(c.frame), std::string::npos) << c.term;
    EXPECT_EQ(run.screen.find(c.notFrame), std::string::npos) << c.term;
    // Logger messages keep their colours on any terminal.
    EXPECT_NE(run.screen.find("\x1b[96mСоздаю таблицу  a_comments\x1b[39m"), std::string::npos);
    // The progress line is redrawn in place: each redraw returns to the line's start.
    EXPECT_NE(run.screen.find("\r" + std::string(35, ' ') + "\rЗагружаю... 300 kB завершено\r\n"),
              std::string::npos)
        << c.term;
    EXPECT_TRUE(run.screen.ends_with(":8768\r\n\r\n\x1b[39m\x1b[39m\x1b[39m\r\n")) << c.term;
    EXPECT_EQ(run.screen.find(server.password), std::string::npos) << c.term;
  }
}

}  // namespace
}  // namespace e2e
