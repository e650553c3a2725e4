#include "vendor_api/records.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

// A bound value as readable text: 'text', 12, NULL.
std::vector<std::string> describe(const std::vector<db::Param>& values) {
  std::vector<std::string> described;
  for (const db::Param& value : values) {
    if (auto* text = std::get_if<std::string>(&value)) {
      described.push_back("'" + *text + "'");
    } else if (auto* number = std::get_if<std::int64_t>(&value)) {
      described.push_back(std::to_string(*number));
    } else {
      described.push_back("NULL");
    }
  }
  return described;
}

TEST(DecodeStatVersion, ReadsTheWholeBodyStrictly) {
  struct Case {
    std::string body;
    std::optional<std::string> version;  // nullopt: the decoding fails
  };
  const std::vector<Case> cases = {
      {R"({"status":"success","data":"2.3"})", "2.3"},
      {" \n{\"data\":\"2.3\"}\r\n\t ", "2.3"},
      {R"({"status":"success"})", ""},
      {R"({"data":null})", ""},
      {R"({"DATA":"2.4","Status":"ok"})", "2.4"},
      {R"({"data":" 2.3 \n"})", " 2.3 \n"},
      {R"({"data":"2.3","other":[1,{"x":2}]})", "2.3"},
      {"null", ""},
      {R"({"data":2.3})", std::nullopt},
      {R"({"status":1,"data":"2.3"})", std::nullopt},
      {R"({"data":false})", std::nullopt},
      {R"({"data":["2.3"]})", std::nullopt},
      {"<html><body>502 Bad Gateway</body></html>", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {R"({"data":"2.3"} trailing)", std::nullopt},
      {R"({"data":"2.3"}{"data":"2.4"})", std::nullopt},
      {R"({"data":"2.3")", std::nullopt},
      {R"(["2.3"])", std::nullopt},
      {R"("2.3")", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Result<Stat_version> decoded = decodeStatVersion(c.body);
    if (c.version) {
      ASSERT_TRUE(decoded.ok()) << decoded.error().text;
      EXPECT_EQ(decoded->Version, *c.version);
    } else {
      EXPECT_FALSE(decoded.ok());
    }
  }
}

TEST(DecodeStatVersion, NamesTheOffendingMember) {
  Result<Stat_version> decoded = decodeStatVersion(R"({"data":23})");
  ASSERT_FALSE(decoded.ok());
  EXPECT_EQ(decoded.error().text,
            "decoding the version reply: member \"data\" is a number, not a string");
}

// Brackets nested n levels deep, as a member value: [[...]].
std::string nested(size_t n) { return std::string(n, '[') + std::string(n, ']'); }

// A reply nested deeper than 512 levels is refused before it is parsed: one of
// a few hundred kilobytes used to exhaust the stack and end the installer with
// SIGSEGV. The root object and "data" count as two levels.
TEST(DecodeReplies, RefuseValuesNestedDeeperThan512Levels) {
  struct Case {
    size_t depth;  // of the member value
    bool read;
  };
  for (const Case& c : {Case{510, true}, Case{511, false}, Case{200000, false}}) {
    SCOPED_TRACE(c.depth);
    const std::string deep = nested(c.depth);
    Result<Stat_version> version =
        decodeStatVersion(R"({"x":{"y":)" + deep + R"(,"z":1},"data":"2.3"})");
    EXPECT_EQ(version.ok(), c.read);
    if (!version.ok()) {
      EXPECT_EQ(version.error().text, "decoding the version reply: nested deeper than 512 levels");
    }
    A_company company = decodeCompany(R"({"data":{"logo":)" + deep + R"(,"id":"7"}})");
    EXPECT_EQ(company.Data.ID, c.read ? "7" : "");
    A_user user = decodeUser(R"({"data":{"x":)" + deep + R"(,"id":"8","name":"[{\"]"}})");
    EXPECT_EQ(user.Data.ID, c.read ? "8" : "");
  }
  // Only the first value counts, and brackets inside strings are text.
  const std::string quoted = R"("\")" + std::string(600, '[') + R"(\\")";
  EXPECT_EQ(decodeCompany(R"({"data":{"id":"7","d":)" + quoted + "}} " + nested(200000)).Data.ID,
            "7");
  EXPECT_TRUE(decodeStatVersion(R"({"data":"2.3","d":)" + quoted + "}").ok());
}

TEST(DecodeCompany, FillsWhatItCanFromTheFirstValue) {
  struct Case {
    std::string body;
    std::string id;
    std::string title;
    std::string folder;
  };
  const std::vector<Case> cases = {
      {R"({"status":"ok","data":{"id":"346","title":"Рога","folder":"f"}})", "346", "Рога", "f"},
      {R"({"status":"error","data":false})", "", "", ""},
      {R"({"status":"error"})", "", "", ""},
      {R"({"data":{"id":346,"title":"T"}})", "", "T", ""},
      {R"({"data":{"id":"0","title":7,"folder":"f"}})", "0", "", "f"},
      {R"({"data":{"id":"1","title":null,"folder":{"a":1}}})", "1", "", ""},
      {R"({"DATA":{"ID":"5","Title":"Case","FOLDER":"F"}})", "5", "Case", "F"},
      {R"({"data":{"Id":"upper","id":"exact"}})", "exact", "", ""},
      {R"({"data":{"id":"exact","ID":"upper"}})", "exact", "", ""},
      {R"({"data":{"id":"9","title":"T"}} trailing <html>{"data":{"id":"x"}})", "9", "T", ""},
      {R"({"data":{"id":"9"}}{"data":{"id":"10"}})", "9", "", ""},
      {"<html><body>Bad Gateway</body></html>", "", "", ""},
      {"", "", "", ""},
      {R"({"data":{"id":"9")", "", "", ""},
      {R"(["x"])", "", "", ""},
      {R"({"status":1,"data":{"id":"11"}})", "11", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    A_company company = decodeCompany(c.body);
    EXPECT_EQ(company.Data.ID, c.id);
    EXPECT_EQ(company.Data.Title, c.title);
    EXPECT_EQ(company.Data.Folder, c.folder);
  }
}

TEST(DecodeCompany, ReadsEveryMemberOfTheRecord) {
  A_company company = decodeCompany(R"({"status":"success","data":{
    "id":"346","title":"Title","description":"Desc","logo":{"png":[1,2]},"folder":"folder",
    "data_reg":"2024-01-02 03:04:05","d_hash":"hash","d_id":"did","audioTarget":"/a/",
    "queueExists":"1","nomatterAmountOfSec":"2","zabbix_hostid":"z","status_ats":"s",
    "check_upgrade":"c","nomatterAmountOfSecGeneral":"3","nomatterAmountOfSecQueue":"7",
    "timeRange":"{}","unknown":"ignored"}})");
  const A_company_data& d = company.Data;
  EXPECT_EQ(company.Status, "success");
  EXPECT_EQ(d.ID, "346");
  EXPECT_EQ(d.Title, "Title");
  EXPECT_EQ(d.Description, "Desc");
  EXPECT_EQ(d.Logo, nlohmann::ordered_json::parse(R"({"png":[1,2]})"));
  EXPECT_EQ(d.Folder, "folder");
  EXPECT_EQ(d.DataReg, "2024-01-02 03:04:05");
  EXPECT_EQ(d.DHash, "hash");
  EXPECT_EQ(d.DID, "did");
  EXPECT_EQ(d.AudioTarget, "/a/");
  EXPECT_EQ(d.QueueExists, "1");
  EXPECT_EQ(d.NomatterAmountOfSec, "2");
  EXPECT_EQ(d.ZabbixHostid, "z");
  EXPECT_EQ(d.StatusAts, "s");
  EXPECT_EQ(d.CheckUpgrade, "c");
  EXPECT_EQ(d.NomatterAmountOfSecGeneral, "3");
  EXPECT_EQ(d.NomatterAmountOfSecQueue, "7");
  EXPECT_EQ(d.TimeRange, "{}");
}

TEST(DecodeUser, ReadsEveryMemberAndSkipsWrongTypes) {
  A_user user = decodeUser(R"({"status":"success","data":{
    "id":"1","name":"Ivan","surname":"Petrov","middle_name":"I","email":"i@x.test",
    "password":"p'\\w","int_number":101,"company_id":"346","data_reg":"2024-01-02 03:04:05",
    "isAdmin":1,"isActive":"1"}})");
  const A_user_data& d = user.Data;
  EXPECT_EQ(d.ID, "1");
  EXPECT_EQ(d.Name, "Ivan");
  EXPECT_EQ(d.Surname, "Petrov");
  EXPECT_EQ(d.MiddleName, "I");
  EXPECT_EQ(d.Email, "i@x.test");
  EXPECT_EQ(d.Password, "p'\\w");
  EXPECT_EQ(d.IntNumber, 101);
  EXPECT_EQ(d.CompanyID, "346");
  EXPECT_EQ(d.DataReg, "2024-01-02 03:04:05");
  EXPECT_EQ(d.IsAdmin, "");  // a number: skipped
  EXPECT_EQ(d.IsActive, "1");

  EXPECT_EQ(decodeUser(R"({"status":"error"})").Data.ID, "");
  EXPECT_EQ(decodeUser(R"({"data":{"Middle_Name":"M","ID":"2"}})").Data.MiddleName, "M");
}

TEST(SeedBatch, BindsEveryValueInColumnOrder) {
  A_company company;
  company.Data.ID = "346";
  company.Data.Title = "O'Brien \\ Co";
  company.Data.Description = "desc";
  company.Data.Logo = "ignored";
  company.Data.Folder = "folder";
  company.Data.DataReg = "2024-01-02 03:04:05";
  company.Data.DHash = "hash";
  company.Data.DID = "did";
  company.Data.AudioTarget = "ignored";
  A_user user;
  user.Data.ID = "77";
  user.Data.Name = "Ivan";
  user.Data.Surname = "ignored";
  user.Data.MiddleName = "ignored";
  user.Data.Email = "i@x.test";
  user.Data.Password = "pa'ss\\";
  user.Data.CompanyID = "346";
  user.Data.DataReg = "2024-02-03 04:05:06";
  user.Data.IsAdmin = "1";
  user.Data.IsActive = "0";

  StatementBatch batch = aCompanyAuser(company, user);
  ASSERT_EQ(batch.size(), 2u);
  ASSERT_EQ(batch.count("a_company"), 1u);
  ASSERT_EQ(batch.count("a_user"), 1u);

  using P = std::vector<std::string>;
  const Statement& c = batch.at("a_company");
  EXPECT_EQ(
      c.sql,
      "INSERT INTO `a_company` (`id`, `title`, `description`, `logo`, `folder`, `data_reg`, "
      "`d_hash`, `d_id`, `audioTarget`, `queueExists`) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  EXPECT_EQ(describe(c.values),
            (P{"'346'", "'O'Brien \\ Co'", "'desc'", "NULL", "'folder'", "'2024-01-02 03:04:05'",
               "'hash'", "'did'", "'/some/path/to/files/'", "1"}));

  const Statement& u = batch.at("a_user");
  EXPECT_EQ(
      u.sql,
      "INSERT INTO `a_user` (`id`, `name`, `surname`, `middle_name`, `email`, `password`, "
      "`company_id`, `data_reg`, `isAdmin`, `isActive`) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)");
  EXPECT_EQ(describe(u.values), (P{"1", "'Ivan'", "''", "''", "'i@x.test'", "'pa'ss\\'", "'346'",
                                   "'2024-02-03 04:05:06'", "0", "1"}));
}

}  // namespace
