/*
 * Checks the command line at two levels: the parsing and text functions called directly, and the
 * built installer run as a program with its output and exit status captured. The direct tests
 * settle which Command comes out and how the help and version texts read; the tests of the program
 * add the exact refusal wording and the statuses 0 and 2. expectedHelp serves both levels, so the
 * function and the program are held to the same text. The expected help and usage are spelled out
 * here, and a change of wording has to be made in both places.
 */
#include "arguments.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <mysql.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "settings.h"
#include "support/capture.h"

namespace {

using support::escaped;

// Lets a test write its arguments as a braced list. The vector outlives the call that views it as
// a span, and only the Command by value leaves.
Command parse(std::vector<const char*> arguments) { return parseArguments(arguments); }

TEST(ParseArguments, NoneRunsTheInstaller) { EXPECT_EQ(parse({}), Command::run); }

// The pairs come in both orders because the parser gathers flags first and chooses the command
// afterwards. --online adds nothing to the command of an upgrade, and --answers nothing to that of
// a rollback.
TEST(ParseArguments, KnowsCheckOnlineHelpAndVersion) {
  EXPECT_EQ(parse({"--check"}), Command::check);
  EXPECT_EQ(parse({"--online"}), Command::online);
  EXPECT_EQ(parse({"--check", "--online"}), Command::checkOnline);
  EXPECT_EQ(parse({"--online", "--check"}), Command::checkOnline);
  EXPECT_EQ(parse({"--help"}), Command::help);
  EXPECT_EQ(parse({"--version"}), Command::version);
  EXPECT_EQ(parse({"--upgrade"}), Command::upgrade);
  EXPECT_EQ(parse({"--online", "--upgrade"}), Command::upgrade);
  EXPECT_EQ(parse({"--upgrade", "--check"}), Command::checkUpgrade);
  EXPECT_EQ(parse({"--rollback"}), Command::rollback);
  EXPECT_EQ(parse({"--rollback", "--answers", "a"}), Command::rollback);
}

TEST(ParseCommandLine, TakesTheDrivenOptionsEachWithItsFile) {
  // Mixes both ways of giving a value, "=" and the next argument, with flags between them.
  // `--check.tgz` is consumed as the value of --archive, so the --check that makes this
  // checkOnline is the separate one before it.
  std::vector<const char*> arguments = {"--online",  "--answers",        "/etc/zorvak/answers",
                                        "--check",   "--result=/r.json", "--db-password-stdin",
                                        "--archive", "--check.tgz"};
  CommandLine line = parseCommandLine(arguments);
  EXPECT_EQ(line.command, Command::checkOnline);
  EXPECT_EQ(line.answers, "/etc/zorvak/answers");
  EXPECT_EQ(line.result, "/r.json");
  EXPECT_TRUE(line.passwordStdin);
  EXPECT_EQ(line.passwordFile, std::nullopt);
  EXPECT_EQ(line.archive, "--check.tgz");  // an option's file may look like an option
  // An option that only carries a file leaves the command as it would be without it: a run here,
  // an online run below.
  EXPECT_EQ(parse({"--result", "r.json"}), Command::run);
  EXPECT_EQ(parse({"--archive=a.tgz", "--online"}), Command::online);
  // A refused command line still names its result document.
  CommandLine refused = parseCommandLine(std::vector<const char*>{"--result", "r.json", "-x"});
  // `-x` is refused in the first pass, before any option is stored, so the name comes from the
  // scan of the raw arguments.
  EXPECT_EQ(refused.command, Command::refused);
  EXPECT_EQ(refused.result, "r.json");
}

// Only the command is checked here; the wording is left to the test of the built installer. The
// cases cover near misses of a name, "=" after an option without a value, repeats, --help or
// --version in company, missing values, and a password file without --answers. `--answersx=a`
// shows that a known name as a mere prefix is not enough.
TEST(ParseArguments, RefusesEverythingElse) {
  for (std::vector<const char*> arguments :
       std::vector<std::vector<const char*>>{{"-h"},
                                             {"-v"},
                                             {"help"},
                                             {"--Help"},
                                             {"--help="},
                                             {"--help=x"},
                                             {"--versio"},
                                             {"--check="},
                                             {"--check", "--check"},
                                             {"--online", "--online"},
                                             {"--online", "--help"},
                                             {"--version", "--online"},
                                             {"--check", "--online", "--check"},
                                             {"--online="},
                                             {""},
                                             {"-"},
                                             {"--"},
                                             {"F10001"},
                                             {"--help", "--version"},
                                             {"--version", "--version"},
                                             {"--help", ""},
                                             {"--answers"},
                                             {"--answers="},
                                             {"--answersx=a"},
                                             {"--db-password-file", "p"},
                                             {"--answers", "a", "--result"},
                                             {"--result", "a", "--result", "b"}}) {
    // Each case has at least one argument, so the first can label a failure; an empty list would
    // be a run and does not belong here.
    EXPECT_EQ(parse(arguments), Command::refused) << arguments[0];
  }
}

// The help as an administrator reads it, with the settings of this build.
std::string expectedHelp() {
  return std::string("zorvak-installer ") + settings::installerVersion +
         " — установщик локальной версии системы статистики Zorvak\n"
         "для IP-АТС Asterisk.\n"
         "Без аргументов спрашивает ZorvakID и доступ к БД Asterisk, создаёт в БД таблицы,\n"
         "поля, индексы, триггер и view, скачивает docker-контейнер в текущий каталог и\n"
         "запускает его с веб-интерфейсом на порту 8768. Нужны: docker в PATH, свободный\n"
         "порт 8768, пользователь БД со всеми правами на её базу, HTTPS к сервисам ниже\n"
         "(к API — и через прокси из окружения), место для архива.\n"
         "Сервисы, с которыми собран установщик:\n"
         "  версии:             " +
         settings::versionApiUrl +
         "\n"
         "  компании и клиенты: " +
         settings::companyApiUrl +
         "\n"
         "  загрузка:           " +
         settings::downloadSiteUrl +
         "\n"
         "Поддержка: " +
         settings::supportAddress +
         "\n"
         "Документация: man 8 zorvak-installer и README рядом с установщиком.\n"
         "  --check    проверка перед установкой: вопросы, проверки и план, без изменений\n"
         "  --online   установка без остановки АТС (вместе с --check — её проверка)\n"
         "  --answers ФАЙЛ  ответы из файла (ключ=значение) вместо вопросов; пароль БД из\n"
         "      --db-password-file ФАЙЛ (доступен только владельцу) или --db-password-stdin\n"
         "  --result ФАЙЛ   итог проверки или установки в JSON\n"
         "  --archive ФАЙЛ  архив docker-контейнера вместо загрузки\n"
         "  --upgrade  обновление до версии поставщика, при сбое — возврат (с --check — план;\n"
         "      --health-timeout СЕКУНДЫ, 120); --rollback — возврат к прежней версии\n"
         "  --help     эта справка\n"
         "  --version  версии установщика и библиотек в нём\n";
}

TEST(HelpText, SaysWhatTheInstallerDoesWithThisBuildsServices) {
  EXPECT_EQ(helpText(), expectedHelp());
}

TEST(HelpText, FitsOneScreen) {
  std::string help = helpText();
  // A terminal's 24 lines, the prompt's among them.
  EXPECT_LE(std::count(help.begin(), help.end(), '\n'), 23);
}

TEST(HelpText, NeverShowsAnAccessToken) {
  std::string help = helpText();
  // Each token is searched for in the whole text, so it would be found inside a service's address
  // as well.
  for (const char* token : {settings::companyFieldsAuth, settings::userFieldsAuth}) {
    EXPECT_EQ(help.find(token), std::string::npos);
  }
}

// The versions of the headers this test was built with: the libraries linked in
// are those, whether the build links them dynamically or statically.
TEST(VersionText, NamesTheInstallerAndTheLibrariesLinkedIn) {
  std::string text = versionText();
  // The line end belongs to the expected text: without it a version 1.2 would also pass for 1.20.
  std::string first = std::string("zorvak-installer ") + settings::installerVersion + "\n";
  EXPECT_EQ(text.substr(0, first.size()), first) << escaped(text);
  // The leading line end pins libcurl to the start of a line, and the header's version is joined
  // into the literal at compile time. OpenSSL has to follow it after one blank; its version is
  // left open.
  EXPECT_NE(text.find("\nlibcurl/" LIBCURL_VERSION " OpenSSL/"), std::string::npos)
      << escaped(text);
  EXPECT_NE(text.find(" nghttp2/"), std::string::npos) << escaped(text);
  std::string last = "\nMariaDB Connector/C " MARIADB_PACKAGE_VERSION "\n";
  // Guards the subtraction below: with a shorter text the unsigned difference would wrap to a huge
  // position and substr would throw instead of showing the text.
  ASSERT_GE(text.size(), last.size());
  EXPECT_EQ(text.substr(text.size() - last.size()), last) << escaped(text);
  // One line each for the installer, the HTTPS client's libraries and the connector, with no list
  // of packages after them.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 3);
}

// The built installer, run with the given arguments and nothing on standard input.
support::Captured runBuiltInstaller(std::vector<std::string> arguments) {
  return support::runCaptured([&] {
    std::vector<char*> argv{const_cast<char*>("zorvak-installer")};
    // The reference matters: a loop variable by value would die after each step and leave its
    // pointer in argv dangling.
    for (std::string& argument : arguments) argv.push_back(argument.data());
    // execv finds the end of the list by this null pointer.
    argv.push_back(nullptr);
    execv(ZORVAK_INSTALLER_PATH, argv.data());
    // Reached only when execv fails, since it does not return on success. _exit skips the exit
    // handlers and buffered output inherited from the test program, and 127 differs from the 0 and
    // 2 that the tests expect, so an installer that cannot be started fails them.
    _exit(127);
  });
}

TEST(BuiltInstaller, HelpPrintsTheHelpAndEndsWithStatusZero) {
  support::Captured run = runBuiltInstaller({"--help"});
  EXPECT_EQ(run.exitStatus, 0);
  EXPECT_EQ(run.out, expectedHelp()) << escaped(run.out);
  EXPECT_EQ(run.err, "");
}

TEST(BuiltInstaller, VersionPrintsTheVersionsAndEndsWithStatusZero) {
  support::Captured run = runBuiltInstaller({"--version"});
  EXPECT_EQ(run.exitStatus, 0);
  // Compares the program with versionText() as linked into this test, so both have to be built
  // with the same settings and libraries.
  EXPECT_EQ(run.out, versionText()) << escaped(run.out);
  EXPECT_EQ(run.err, "");
}

TEST(BuiltInstaller, RefusesAnyOtherArgumentByNameWithTheUsageAndStatusTwo) {
  // Written out rather than taken from kUsage, so that a change to the constant shows up here.
  const std::string usage =
      "Использование: zorvak-installer [--check] [--online] [--answers ФАЙЛ [--db-password-file "
      "ФАЙЛ | --db-password-stdin]] [--result ФАЙЛ] [--archive ФАЙЛ] [--upgrade | --rollback] "
      "[--health-timeout СЕКУНДЫ] | --help | --version\n";
  struct Case {
    std::vector<std::string> arguments;
    // What comes before the usage line, with its own line end.
    std::string refusal;
  };
  // Several cases fix which refusal wins. `--check --bogus` names the unknown argument in either
  // order. In `--answers a --bogus` the `a` is a value, so `--bogus` is the first unknown one.
  // Both password sources get their own message even with --answers present. In `--chec\x1b[2Jk`
  // only the escape character becomes "?", and the `[2Jk` after it stays.
  for (const Case& each : std::vector<Case>{
           {{"--bogus"}, "zorvak-installer: неизвестный аргумент «--bogus»\n"},
           {{"-h"}, "zorvak-installer: неизвестный аргумент «-h»\n"},
           {{""}, "zorvak-installer: неизвестный аргумент «»\n"},
           {{"F10001"}, "zorvak-installer: неизвестный аргумент «F10001»\n"},
           {{"--chec\x1b[2Jk"}, "zorvak-installer: неизвестный аргумент «--chec?[2Jk»\n"},
           {{"--help", "--version"},
            "zorvak-installer: лишний аргумент «--version»: допускается один\n"},
           {{"--check", "--bogus"}, "zorvak-installer: неизвестный аргумент «--bogus»\n"},
           {{"--bogus", "--check"}, "zorvak-installer: неизвестный аргумент «--bogus»\n"},
           {{"--check", "--online", "--bogus"},
            "zorvak-installer: неизвестный аргумент «--bogus»\n"},
           {{"--online", "--online"}, "zorvak-installer: аргумент «--online» повторён\n"},
           {{"--check", "--online", "--check"}, "zorvak-installer: аргумент «--check» повторён\n"},
           {{"--online", "--help"},
            "zorvak-installer: лишний аргумент «--help»: допускается один\n"},
           {{"--answers"}, "zorvak-installer: аргументу «--answers» нужно имя файла\n"},
           {{"--result="}, "zorvak-installer: аргументу «--result» нужно имя файла\n"},
           {{"--answers", "a", "--answers=b"}, "zorvak-installer: аргумент «--answers» повторён\n"},
           {{"--answers", "a", "--bogus"}, "zorvak-installer: неизвестный аргумент «--bogus»\n"},
           {{"--answers=a", "--help"},
            "zorvak-installer: лишний аргумент «--help»: допускается один\n"},
           {{"--db-password-stdin"},
            "zorvak-installer: «--db-password-stdin» допускается только вместе с --answers\n"},
           {{"--check", "--db-password-file", "p"},
            "zorvak-installer: «--db-password-file» допускается только вместе с --answers\n"},
           {{"--upgrade", "--rollback"},
            "zorvak-installer: «--upgrade» и «--rollback» вместе не допускаются\n"},
           {{"--rollback", "--check"},
            "zorvak-installer: «--check» с --rollback не допускается: возврат ничего не "
            "загружает и БД не меняет\n"},
           {{"--rollback", "--archive", "a.tgz"},
            "zorvak-installer: «--archive» с --rollback не допускается: возврат ничего не "
            "загружает и БД не меняет\n"},
           {{"--health-timeout", "30"},
            "zorvak-installer: «--health-timeout» допускается только вместе с --upgrade или "
            "--rollback\n"},
           {{"--upgrade", "--check", "--health-timeout=30"},
            "zorvak-installer: «--health-timeout» допускается только вместе с --upgrade или "
            "--rollback\n"},
           {{"--upgrade", "--health-timeout"},
            "zorvak-installer: аргументу «--health-timeout» нужно число секунд\n"},
           {{"--upgrade", "--health-timeout", "0"},
            "zorvak-installer: «--health-timeout 0»: время ожидания — целое число секунд от 1 "
            "до 86400\n"},
           {{"--upgrade", "--health-timeout=1e3"},
            "zorvak-installer: «--health-timeout 1e3»: время ожидания — целое число секунд от 1 "
            "до 86400\n"},
           {{"--answers", "a", "--db-password-file", "p", "--db-password-stdin"},
            "zorvak-installer: «--db-password-file» и «--db-password-stdin» вместе не "
            "допускаются: пароль берётся из одного места\n"},
       }) {
    support::Captured run = runBuiltInstaller(each.arguments);
    // Status 2 sets a refused command line apart from 1, which stands for help or versions that
    // could not be written.
    EXPECT_EQ(run.exitStatus, 2) << each.arguments[0];
    // Standard output stays empty, so a caller that reads it never takes a refusal for a result.
    EXPECT_EQ(run.out, "") << each.arguments[0];
    // The whole of standard error is compared, so nothing may come before the refusal or after the
    // usage.
    EXPECT_EQ(run.err, each.refusal + usage) << escaped(run.err);
  }
}

}  // namespace
