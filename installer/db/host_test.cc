// The database host as the static release reads it (built here with the
// release's setting): the numeric forms that Connector/C's resolver takes in the
// dynamically linked installer are read without a resolver, names by c-ares.
#include "db/host.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct HostForm {
  std::string typed;
  std::string given;  // what the library is given
};

TEST(DbHost, NumericFormsAreReadWithoutAResolver) {
  const HostForm forms[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"127.1", "127.0.0.1"},
      {"2130706433", "127.0.0.1"},
      {"0x7f.1", "127.0.0.1"},
      {"0177.0.0.1", "127.0.0.1"},
      {"10.1.2.3", "10.1.2.3"},
      {"::1", "::1"},
      {"fe80::1%lo", "fe80::1%lo"},
      {"fe80::1%1", "fe80::1%1"},
      {"::ffff:127.0.0.1", "::ffff:127.0.0.1"},
  };
  for (const HostForm& form : forms) {
    auto hosts = db::libraryHosts(form.typed);
    ASSERT_TRUE(hosts.ok()) << form.typed << ": " << hosts.error().text;
    EXPECT_EQ(*hosts, std::vector<std::string>{form.given}) << form.typed;
  }
}

TEST(DbHost, LocalhostIsTheLoopback) {
  auto hosts = db::libraryHosts("localhost");
  ASSERT_TRUE(hosts.ok()) << hosts.error().text;
  ASSERT_FALSE(hosts->empty());
  for (const std::string& address : *hosts) {
    EXPECT_TRUE(address == "::1" || address.starts_with("127.")) << address;
  }
}

TEST(DbHost, UnknownHostIsTheLibrarysText) {
  EXPECT_EQ(db::unknownHost("", -2).text, "Error 2005: Unknown server host '' (-2)");
  EXPECT_EQ(db::unknownHost(std::string(120, 'h'), -3).text,
            "Error 2005: Unknown server host '" + std::string(100, 'h') + "' (-3)");
}

}  // namespace
