/*
 * Feeds reply bodies written as literals to decodeStatVersion, decodeCompany and decodeUser and
 * compares the fields that come back, with no network involved. Tables of bodies are traced case
 * by case, so that a failed check shows the input behind it. The strict and the lenient contract
 * are pinned side by side: a number where text belongs, or bytes after the value, must fail the
 * version decode but leave the other two with whatever could be filled. The tests share no state
 * and can run in any order.
 */
#include "vendor_api/records.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using namespace vendor;

TEST(DecodeStatVersion, ReadsTheWholeBodyStrictly) {
  struct Case {
    std::string body;
    std::optional<std::string> version;  // nullopt: the decoding fails
  };
  // A success does not mean that a version came: an absent or null "data", and even a bare null
  // body, decode without error to an empty Version. The failures begin at the numeric 2.3. White
  // space is allowed around the value but is kept inside the string, so " 2.3 \n" comes back
  // untrimmed.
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
      // ASSERT ends the test here on a failure, because the next line reads the record through
      // `decoded`, which would then hold only an error.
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
  // The whole text is compared since it reaches the user in the fatal line. It has to name the
  // member, the type found and the type wanted.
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
    // Two enclosing objects are added to this depth, so 510 makes exactly 512 levels and is read,
    // while 511 makes 513 and is refused. At 200000 the brackets alone take 400000 bytes.
    size_t depth;  // of the member value
    bool read;
  };
  for (const Case& c : {Case{510, true}, Case{511, false}, Case{200000, false}}) {
    SCOPED_TRACE(c.depth);
    const std::string deep = nested(c.depth);
    // The deep value sits under "x" and "y", which match no field: the limit holds for ignored
    // members too. "data" comes after it, so a successful decode also shows that reading went on
    // past the nesting.
    Result<Stat_version> version =
        decodeStatVersion(R"({"x":{"y":)" + deep + R"(,"z":1},"data":"2.3"})");
    EXPECT_EQ(version.ok(), c.read);
    if (!version.ok()) {
      EXPECT_EQ(version.error().text, "decoding the version reply: nested deeper than 512 levels");
    }
    // The lenient decoders have no error to return, so a refusal shows only as an empty record.
    // "id" stands after the deep value and is filled only if the whole value was read.
    A_company company = decodeCompany(R"({"data":{"logo":)" + deep + R"(,"id":"7"}})");
    EXPECT_EQ(company.Data.ID, c.read ? "7" : "");
    // The name holds unbalanced brackets and an escaped quote, which must not disturb the level
    // count of a value that is just within the limit.
    A_user user = decodeUser(R"({"data":{"x":)" + deep + R"(,"id":"8","name":"[{\"]"}})");
    EXPECT_EQ(user.Data.ID, c.read ? "8" : "");
  }
  // Only the first value counts, and brackets inside strings are text.
  const std::string quoted = R"("\")" + std::string(600, '[') + R"(\\")";
  // `quoted` is one JSON string: the quote after a single backslash does not close it, the one
  // after two backslashes does. Its 600 opening brackets would pass the limit if they were
  // counted. The 200000 levels after the first value must not count either, since the lenient
  // decoder stops before them.
  EXPECT_EQ(decodeCompany(R"({"data":{"id":"7","d":)" + quoted + "}} " + nested(200000)).Data.ID,
            "7");
  // Nothing follows the value here, because the strict decoder would refuse trailing bytes
  // whatever their depth.
  EXPECT_TRUE(decodeStatVersion(R"({"data":"2.3","d":)" + quoted + "}").ok());
}

TEST(DecodeCompany, FillsWhatItCanFromTheFirstValue) {
  struct Case {
    std::string body;
    std::string id;
    std::string title;
    std::string folder;
  };
  // A wrong type costs only its own field: with a numeric id the title "T" is still read. A body
  // cut off inside the value gives nothing at all, so the "9" already seen is not kept. An id of
  // "0" is text like any other, and getInfoFromAPI, which tests only for an empty id, takes it as
  // a found record.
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

// Each member has a value of its own, so two fields filled from each other's members would show up
// here.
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
  // The logo is kept as a JSON value and not as text, so it is compared with a parsed one.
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
  // This member is a JSON string that merely looks like an object; it stays text and is not
  // parsed.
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
  // The JSON escape stands for one backslash, and so does the C++ escape here: the quote and the
  // backslash must arrive unchanged.
  EXPECT_EQ(d.Password, "p'\\w");
  // This field accepts a JSON number, unlike the text fields, which would skip it as IsAdmin does
  // below.
  EXPECT_EQ(d.IntNumber, 101);
  EXPECT_EQ(d.CompanyID, "346");
  EXPECT_EQ(d.DataReg, "2024-01-02 03:04:05");
  EXPECT_EQ(d.IsAdmin, "");  // a number: skipped
  EXPECT_EQ(d.IsActive, "1");

  EXPECT_EQ(decodeUser(R"({"status":"error"})").Data.ID, "");
  EXPECT_EQ(decodeUser(R"({"data":{"Middle_Name":"M","ID":"2"}})").Data.MiddleName, "M");
}

// Members are read in the reply's order: a later member replaces an earlier
// one of the same field, null leaves the field as it stands, a member of the
// wrong type fails the strict decode and is skipped by the lenient one, and
// within one object a member of the exact name wins over one that matches only
// ignoring case. A byte-order mark before the value is not JSON.
TEST(DecodeStatVersion, ReadsMembersInTheirOrder) {
  struct Case {
    std::string body;
    std::optional<std::string> version;  // nullopt: the decoding fails
  };
  // A wrong type fails the decode wherever it stands: 5 before or after a good "2.3" is an error,
  // and so is a second "status" of 7. Order decides only between equally good matches: DATA then
  // Data gives the later "2.5", while an exact "data" keeps "2.3" on either side of DATA.
  const std::vector<Case> cases = {
      {R"({"data":"2.3","data":"2.4"})", "2.4"},
      {R"({"data":"2.3","data":null})", "2.3"},
      {R"({"data":5,"data":"2.3"})", std::nullopt},
      {R"({"data":"2.3","data":5})", std::nullopt},
      {R"({"status":"ok","status":7,"data":"2.3"})", std::nullopt},
      {R"({"data":"2.3","DATA":"2.4"})", "2.3"},
      {R"({"DATA":"2.4","data":"2.3"})", "2.3"},
      {R"({"DATA":"2.4","Data":"2.5"})", "2.5"},
      {"\xEF\xBB\xBF{\"data\":\"2.3\"}", std::nullopt},
      {"\xEF\xBB\xBF", std::nullopt},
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
  // The table shows only that a marked body fails. This checks that the error names the mark
  // itself.
  Result<Stat_version> marked = decodeStatVersion("\xEF\xBB\xBF{\"data\":\"2.3\"}");
  ASSERT_FALSE(marked.ok());
  EXPECT_EQ(marked.error().text, "decoding the version reply: a byte-order mark is not JSON");
}

TEST(DecodeCompany, ReadsMembersInTheirOrder) {
  struct Case {
    std::string body;
    std::string id;
    std::string title;
    // A case that leaves this out expects the field to be JSON null, as in a record for which no
    // logo was read.
    nlohmann::ordered_json logo = nullptr;
  };
  // Repeated "data" objects are merged field by field: id "5" and title "T" followed by an object
  // with only id "6" give "6" and "T". A null under the exact name does not erase a value found
  // ignoring case, hence "upper". The logo takes a value of any type, so "x" replaces [1], yet
  // null still leaves it alone.
  const std::vector<Case> cases = {
      {R"({"data":{"id":"5","id":7}})", "5", ""},
      {R"({"data":{"id":7,"id":"5"}})", "5", ""},
      {R"({"data":{"id":"5","id":null}})", "5", ""},
      {R"({"data":{"id":"5","id":"6"}})", "6", ""},
      {R"({"data":{"id":"5","id":{"x":"6"},"title":"T"}})", "5", "T"},
      {R"({"data":{"id":"5"},"data":5})", "5", ""},
      {R"({"data":{"id":"5"},"data":null})", "5", ""},
      {R"({"data":{"id":"5"},"data":["x"]})", "5", ""},
      {R"({"data":{"id":"5"},"data":{"title":"T"}})", "5", "T"},
      {R"({"data":{"id":"5","title":"T"},"data":{"id":"6"}})", "6", "T"},
      {R"({"data":false,"data":{"id":"5"}})", "5", ""},
      {R"({"data":{"ID":"upper","id":null}})", "upper", ""},
      {R"({"data":{"id":"exact","ID":"upper","Id":"other"}})", "exact", ""},
      {R"({"data":{"ID":"upper","Id":"other"}})", "other", ""},
      {R"({"data":{"id":"5","logo":{"a":1},"logo":null}})", "5", "",
       nlohmann::ordered_json::parse(R"({"a":1})")},
      {R"({"data":{"id":"5","logo":[1],"logo":"x"}})", "5", "", "x"},
      {R"({"data":{"id":"5","logo":{"a":1,"a":[2]}}})", "5", "",
       nlohmann::ordered_json::parse(R"({"a":[2]})")},
      {"\xEF\xBB\xBF{\"data\":{\"id\":\"5\"}}", "", ""},
      {" \xEF\xBB\xBF{\"data\":{\"id\":\"5\"}}", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    A_company company = decodeCompany(c.body);
    EXPECT_EQ(company.Data.ID, c.id);
    EXPECT_EQ(company.Data.Title, c.title);
    EXPECT_EQ(company.Data.Logo, c.logo);
  }
}

TEST(DecodeUser, ReadsMembersInTheirOrder) {
  struct Case {
    std::string body;
    std::string id;
    std::string name;
    nlohmann::ordered_json intNumber = nullptr;
  };
  // The int_number field is not tied to one type: the string "2" replaces the number 1, where a
  // second name of the wrong type is skipped and "A" stays. In the repeated "data", the numeric id
  // is skipped while the name beside it is still taken.
  const std::vector<Case> cases = {
      {R"({"data":{"id":"8","name":"A","name":["B"]}})", "8", "A"},
      {R"({"data":{"id":"8","name":"A","NAME":"B"}})", "8", "A"},
      {R"({"data":{"id":"8","int_number":1,"int_number":"2"}})", "8", "", "2"},
      {R"({"data":{"id":"8","int_number":1,"int_number":null}})", "8", "", 1},
      {R"({"data":{"id":"8"},"data":{"id":8,"name":"N"}})", "8", "N"},
      {"\xEF\xBB\xBF{\"data\":{\"id\":\"8\"}}", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    A_user user = decodeUser(c.body);
    EXPECT_EQ(user.Data.ID, c.id);
    EXPECT_EQ(user.Data.Name, c.name);
    EXPECT_EQ(user.Data.IntNumber, c.intNumber);
  }
}

}  // namespace
