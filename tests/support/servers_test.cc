// The test bench's database servers share nothing that one server's start can
// take from another test running at the same time.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/private_server.h"
#include "support/test_db.h"

namespace {

std::string tmpdirOf(db::Connection& conn) {
  Result<db::RowSet> rows = conn.query("SELECT @@tmpdir");
  if (!rows || !rows->next()) return "";
  Result<std::string> dir = rows->text(0);
  return dir ? *dir : "";
}

// A server that starts deletes every #sql* file in its tmpdir: with one tmpdir
// shared by two servers, a private server starting in a parallel test deleted
// the shared server's working files from under a statement that was running.
TEST(TestServers, EachServerHasATmpdirOfItsOwn) {
  support::ScratchDatabase scratch;
  db::Connection shared = scratch.connect();
  const std::string sharedTmp = tmpdirOf(shared);
  ASSERT_FALSE(sharedTmp.empty());
  EXPECT_NE(sharedTmp, "/tmp");
  EXPECT_TRUE(sharedTmp.ends_with("/tmp")) << sharedTmp;

  support::PrivateServer server;
  ASSERT_TRUE(server.started()) << server.startLog();
  Result<db::Connection> own = db::Connection::open(server.params());
  ASSERT_TRUE(own.ok()) << own.error().text;
  ASSERT_TRUE(own->ping().ok());
  const std::string ownTmp = tmpdirOf(*own);
  EXPECT_NE(ownTmp, "/tmp");
  EXPECT_NE(ownTmp, sharedTmp);
}

}  // namespace
