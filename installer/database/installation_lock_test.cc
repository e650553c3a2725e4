// The installation's lock on the server: one connection holds it, another is
// told who; the server lets it go when the holder's connection ends.
#include "database/installation_lock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <regex>
#include <thread>
#include <string>

#include "support/test_db.h"

namespace {

using namespace database;

TEST(InstallationLockName, IsTheDatabasesOrADigestOfALongOne) {
  EXPECT_EQ(installationLockName("asteriskcdrdb"), "zorvak_installer.asteriskcdrdb");
  const std::string longest(64, 'd');
  const std::string name = installationLockName(longest);
  EXPECT_EQ(name.size(), 17u + 16u);
  EXPECT_TRUE(name.starts_with("zorvak_installer."));
  EXPECT_EQ(name, installationLockName(longest));
  EXPECT_NE(name, installationLockName(std::string(63, 'd') + "e"));
}

TEST(InstallationLock, HeldByOneConnectionTillItEnds) {
  support::ScratchDatabase scratch;
  std::optional<db::Connection> first = scratch.connect();
  db::Connection second = scratch.connect();
  Result<std::optional<LockHolder>> free = installationLockHolder(second, scratch.name());
  ASSERT_TRUE(free.ok()) << free.error().text;
  EXPECT_FALSE(free->has_value());

  ASSERT_TRUE(takeInstallationLock(*first, scratch.name()).ok());
  // Taken again by the same run, it stays its own.
  ASSERT_TRUE(takeInstallationLock(*first, scratch.name()).ok());
  Status refused = takeInstallationLock(second, scratch.name());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().shown, Shown::warning);
  EXPECT_TRUE(std::regex_match(
      refused.error().message,
      std::regex("Установка остановлена, в БД ничего не изменено: в эту БД уже идёт другая "
                 "установка \\(подключение [0-9]+ с 127\\.0\\.0\\.1:[0-9]+\\)\\.\n"
                 "Что делать: .*\n")))
      << refused.error().message;
  Result<std::optional<LockHolder>> held = installationLockHolder(second, scratch.name());
  ASSERT_TRUE(held.ok() && held->has_value());
  // Another database's lock is another.
  support::ScratchDatabase other;
  db::Connection elsewhere = other.connect();
  EXPECT_TRUE(takeInstallationLock(elsewhere, other.name()).ok());

  first.reset();  // the holder's connection ends, as when the installer dies
  bool taken = false;
  for (int attempt = 0; attempt < 200 && !taken; ++attempt) {
    taken = takeInstallationLock(second, scratch.name()).ok();
    if (!taken) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(taken);
}

}  // namespace
