#include "vendor_api/records.h"

#include <cctype>
#include <cstdint>
#include <optional>
#include <sstream>

#include "statistics_system.h"

namespace {

using Json = nlohmann::ordered_json;

bool equalNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Fills records from a JSON value, noting every member of the wrong type. The
// strict decoder fails on the first note, the lenient one ignores them.
class Reader {
 public:
  // Nothing for a null value; a note for anything but an object.
  template <typename Fill>
  void record(const Json& value, std::string_view where, Fill fill) {
    if (value.is_null()) return;
    if (!value.is_object()) return mismatch(where, value, "an object");
    fill(value);
  }

  template <typename Fill>
  void object(const Json& object, std::string_view name, Fill fill) {
    if (const Json* value = member(object, name)) {
      record(*value, "member \"" + std::string(name) + "\"", fill);
    }
  }

  void text(const Json& object, std::string_view name, std::string& into) {
    const Json* value = member(object, name);
    if (value == nullptr || value->is_null()) return;
    if (!value->is_string())
      return mismatch("member \"" + std::string(name) + "\"", *value, "a string");
    into = value->get<std::string>();
  }

  void any(const Json& object, std::string_view name, Json& into) {
    if (const Json* value = member(object, name)) into = *value;
  }

  const std::optional<Error>& firstError() const { return firstError_; }

 private:
  // The member named exactly so, or else the last one whose name differs only
  // in letter case.
  static const Json* member(const Json& object, std::string_view name) {
    auto exact = object.find(std::string(name));
    if (exact != object.end()) return &exact.value();
    const Json* folded = nullptr;
    for (const auto& [key, value] : object.items()) {
      if (equalNoCase(key, name)) folded = &value;
    }
    return folded;
  }

  void mismatch(std::string_view where, const Json& value, std::string_view wanted) {
    if (firstError_) return;
    firstError_ = Error{std::string(where) + " is " + (value.is_array() ? "an " : "a ") +
                        value.type_name() + ", not " + std::string(wanted)};
  }

  std::optional<Error> firstError_;
};

void readCompany(Reader& r, const Json& root, A_company& company) {
  r.record(root, "the reply", [&](const Json& o) {
    r.text(o, "status", company.Status);
    r.object(o, "data", [&](const Json& d) {
      A_company_data& data = company.Data;
      r.text(d, "id", data.ID);
      r.text(d, "title", data.Title);
      r.text(d, "description", data.Description);
      r.any(d, "logo", data.Logo);
      r.text(d, "folder", data.Folder);
      r.text(d, "data_reg", data.DataReg);
      r.text(d, "d_hash", data.DHash);
      r.text(d, "d_id", data.DID);
      r.text(d, "audioTarget", data.AudioTarget);
      r.text(d, "queueExists", data.QueueExists);
      r.text(d, "nomatterAmountOfSec", data.NomatterAmountOfSec);
      r.text(d, "zabbix_hostid", data.ZabbixHostid);
      r.text(d, "status_ats", data.StatusAts);
      r.text(d, "check_upgrade", data.CheckUpgrade);
      r.text(d, "nomatterAmountOfSecGeneral", data.NomatterAmountOfSecGeneral);
      r.text(d, "nomatterAmountOfSecQueue", data.NomatterAmountOfSecQueue);
      r.text(d, "timeRange", data.TimeRange);
    });
  });
}

void readUser(Reader& r, const Json& root, A_user& user) {
  r.record(root, "the reply", [&](const Json& o) {
    r.text(o, "status", user.Status);
    r.object(o, "data", [&](const Json& d) {
      A_user_data& data = user.Data;
      r.text(d, "id", data.ID);
      r.text(d, "name", data.Name);
      r.text(d, "surname", data.Surname);
      r.text(d, "middle_name", data.MiddleName);
      r.text(d, "email", data.Email);
      r.text(d, "password", data.Password);
      r.any(d, "int_number", data.IntNumber);
      r.text(d, "company_id", data.CompanyID);
      r.text(d, "data_reg", data.DataReg);
      r.text(d, "isAdmin", data.IsAdmin);
      r.text(d, "isActive", data.IsActive);
    });
  });
}

// Replies nest a few levels deep. A value nested deeper is refused before it is
// parsed: building and copying it recurses once per level, so a reply of some
// hundred kilobytes of brackets would exhaust the stack.
constexpr size_t kMaxNesting = 512;

// Follows nlohmann's own reading of the body's first value, level by level, and
// stops it at the first level past kMaxNesting. Nothing is built meanwhile.
class NestingCheck final : public nlohmann::json_sax<Json> {
 public:
  bool tooDeep = false;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override { return enter(); }
  bool key(string_t&) override { return true; }
  bool end_object() override { return leave(); }
  bool start_array(std::size_t) override { return enter(); }
  bool end_array() override { return leave(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  size_t depth_ = 0;

  bool enter() {
    tooDeep = ++depth_ > kMaxNesting;
    return !tooDeep;
  }
  bool leave() {
    --depth_;
    return true;
  }
};

// Whether the body's first JSON value nests deeper than kMaxNesting.
bool nestsTooDeep(std::string_view body) {
  NestingCheck check;
  Json::sax_parse(body, &check, nlohmann::detail::input_format_t::json, /*strict=*/false);
  return check.tooDeep;
}

// The first JSON value of the body, or null when the body does not start with one.
// Whatever follows that value is never read.
Json firstValue(std::string_view body) {
  if (nestsTooDeep(body)) return nullptr;
  std::istringstream stream{std::string(body)};
  Json value;
  try {
    stream >> value;
  } catch (const Json::exception&) {
    return nullptr;
  }
  return value;
}

}  // namespace

Result<Stat_version> decodeStatVersion(std::string_view body) {
  if (nestsTooDeep(body)) {
    return Error{"decoding the version reply: nested deeper than " + std::to_string(kMaxNesting) +
                 " levels"};
  }
  Json root;
  try {
    root = Json::parse(body);
  } catch (const Json::exception& e) {
    return Error{std::string("decoding the version reply: ") + e.what()};
  }
  Stat_version version;
  Reader r;
  r.record(root, "the reply", [&](const Json& o) {
    r.text(o, "status", version.Status);
    r.text(o, "data", version.Version);
  });
  if (r.firstError()) return Error{"decoding the version reply: " + r.firstError()->text};
  return version;
}

A_company decodeCompany(std::string_view body) {
  A_company company;
  Reader r;
  readCompany(r, firstValue(body), company);
  return company;
}

A_user decodeUser(std::string_view body) {
  A_user user;
  Reader r;
  readUser(r, firstValue(body), user);
  return user;
}

StatementBatch aCompanyAuser(const A_company& company, const A_user& user) {
  const A_company_data& c = company.Data;
  const A_user_data& u = user.Data;
  StatementBatch batch;
  batch["a_company"] = Statement{
      "INSERT INTO `a_company` (`id`, `title`, `description`, `logo`, `folder`, `data_reg`, "
      "`d_hash`, `d_id`, `audioTarget`, `queueExists`) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {c.ID, c.Title, c.Description, db::Null{}, c.Folder, c.DataReg, c.DHash, c.DID,
       std::string(statistics_system::kRecordingsInCustomerDirectory), std::int64_t{1}}};
  batch["a_user"] = Statement{
      "INSERT INTO `a_user` (`id`, `name`, `surname`, `middle_name`, `email`, `password`, "
      "`company_id`, `data_reg`, `isAdmin`, `isActive`) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {std::int64_t{1}, u.Name, std::string(), std::string(), u.Email, u.Password, u.CompanyID,
       u.DataReg, std::int64_t{0}, std::int64_t{1}}};
  return batch;
}
