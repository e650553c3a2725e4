/*
 * Turns environment variables into an open connection that has answered a ping, or ends the
 * process with status 2.
 */
#include "db_env.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

// A variable set to an empty string passes; only an unset one exits.
std::string required(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) {
    std::fprintf(stderr, "%s is not set\n", name);
    std::exit(2);
  }
  return value;
}

}  // namespace

db::Connection benchConnection() {
  Result<db::Connection> db = db::Connection::open({
      .host = required("ZORVAK_TEST_DB_HOST"),
      .port = required("ZORVAK_TEST_DB_PORT"),
      .dbname = required("BENCH_DB"),
      .user = required("ZORVAK_TEST_DB_USER"),
      .password = required("ZORVAK_TEST_DB_PASSWORD"),
  });
  // A failed open leaves nothing to ping, so its error joins the ping's path.
  Status pinged = db.ok() ? db->ping() : Status{db.error()};
  if (!pinged.ok()) {
    std::fprintf(stderr, "cannot connect: %s\n", pinged.error().text.c_str());
    std::exit(2);
  }
  return std::move(db).value();
}
