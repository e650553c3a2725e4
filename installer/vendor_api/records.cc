#include "vendor_api/records.h"

#include <cctype>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace vendor {

namespace {

using Json = nlohmann::ordered_json;

struct Field;
using Fields = std::vector<Field>;

// One field of a record and where its member's value goes: a text field takes
// strings, an any-value field any JSON value, a nested record an object.
struct Field {
  std::string_view member;
  std::variant<std::string*, Json*, const Fields*> into;
};

enum class Decoding {
  strict,   // a member of the wrong type fails the decode
  lenient,  // a member of the wrong type is skipped
};

// Replies nest a few levels deep. A value nested deeper is refused: an
// any-value field keeps what it is given, and copying or comparing a value
// recurses once per level, so some hundred kilobytes of brackets there would
// exhaust the stack.
constexpr size_t kMaxNesting = 512;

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

// "a number", "an object": a JSON type as the decoding errors name it.
std::string withArticle(std::string_view type) {
  const bool vowel = type == "array" || type == "object";
  return (vowel ? "an " : "a ") + std::string(type);
}

// Fills a record from nlohmann's SAX events of one JSON value, so that every
// member is seen in the reply's order, duplicates included.
class MemberReader final : public nlohmann::json_sax<Json> {
 public:
  MemberReader(const Fields& reply, Decoding decoding) : reply_{"", &reply}, decoding_(decoding) {}

  // Why the value could not be read: bad JSON, nested too deep, or (strict) a
  // member of the wrong type.
  const std::optional<Error>& error() const { return error_; }

  bool null() override { return scalar(Json()); }
  bool boolean(bool value) override { return scalar(Json(value)); }
  bool number_integer(number_integer_t value) override { return scalar(Json(value)); }
  bool number_unsigned(number_unsigned_t value) override { return scalar(Json(value)); }
  bool number_float(number_float_t value, const string_t&) override { return scalar(Json(value)); }
  bool string(string_t& value) override { return scalar(Json(std::move(value))); }
  bool binary(binary_t&) override { return true; }  // not produced by JSON text

  bool start_object(std::size_t) override { return open(Json::object()); }
  bool start_array(std::size_t) override { return open(Json::array()); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }

  bool key(string_t& name) override {
    Level& level = levels_.back();
    if (level.value != nullptr) {
      level.key = std::move(name);
    } else if (level.fields != nullptr) {
      level.next = match(level, name);
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& error) override {
    error_ = Error{error.what()};
    return false;
  }

 private:
  // An open object or array.
  struct Level {
    // The record whose members this object holds; null for any other.
    const Fields* fields = nullptr;
    // Per field of `fields`: a member of the field's exact name has come.
    std::vector<bool> exactSeen = {};
    // The field that the value of the current member fills, if any.
    const Field* next = nullptr;
    // Set while an any-value field is built: the object or array being filled,
    // and in an object the name of the current member.
    Json* value = nullptr;
    std::string key = {};
  };

  // The field of a member of the level's record: the one of the same name, or
  // else, while no member of its exact name has come, the one whose name
  // differs only in letter case.
  static const Field* match(Level& level, std::string_view name) {
    const Fields& fields = *level.fields;
    for (size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].member == name) {
        level.exactSeen[i] = true;
        return &fields[i];
      }
    }
    for (size_t i = 0; i < fields.size(); ++i) {
      if (!level.exactSeen[i] && equalNoCase(fields[i].member, name)) return &fields[i];
    }
    return nullptr;
  }

  // Inside an any-value field, where a value of it goes.
  Json& slotInBuiltValue(Json&& value) {
    Level& level = levels_.back();
    if (level.value->is_array()) {
      level.value->push_back(std::move(value));
      return level.value->back();
    }
    Json& slot = (*level.value)[level.key];
    slot = std::move(value);
    return slot;
  }

  // The field that the value starting now fills: the reply itself at the top.
  const Field* target() {
    if (levels_.empty()) return &reply_;
    return std::exchange(levels_.back().next, nullptr);
  }

  bool building() const { return !levels_.empty() && levels_.back().value != nullptr; }

  bool scalar(Json value) {
    if (building()) {
      slotInBuiltValue(std::move(value));
      return true;
    }
    const Field* field = target();
    if (field == nullptr || value.is_null()) return true;
    if (auto* text = std::get_if<std::string*>(&field->into)) {
      if (!value.is_string()) return mismatch(*field, value.type_name(), "a string");
      **text = std::move(value.get_ref<std::string&>());
    } else if (auto* any = std::get_if<Json*>(&field->into)) {
      **any = std::move(value);
    } else {
      return mismatch(*field, value.type_name(), "an object");
    }
    return true;
  }

  bool open(Json empty) {
    if (levels_.size() >= kMaxNesting) {
      error_ = Error{"nested deeper than " + std::to_string(kMaxNesting) + " levels"};
      return false;
    }
    Level level;
    if (building()) {
      level.value = &slotInBuiltValue(std::move(empty));
    } else if (const Field* field = target()) {
      if (auto* any = std::get_if<Json*>(&field->into)) {
        **any = std::move(empty);
        level.value = *any;
      } else if (auto* record = std::get_if<const Fields*>(&field->into);
                 record != nullptr && empty.is_object()) {
        level.fields = *record;
        level.exactSeen.assign((*record)->size(), false);
      } else if (!mismatch(*field, empty.type_name(),
                           record != nullptr ? "an object" : "a string")) {
        return false;
      }
    }
    levels_.push_back(std::move(level));
    return true;
  }

  bool close() {
    levels_.pop_back();
    return true;
  }

  // A member of the wrong type: skipped (lenient), or the end of the decode.
  bool mismatch(const Field& field, std::string_view type, std::string_view wanted) {
    if (decoding_ == Decoding::lenient) return true;
    const std::string where =
        &field == &reply_ ? "the reply" : "member \"" + std::string(field.member) + "\"";
    error_ = Error{where + " is " + withArticle(type) + ", not " + std::string(wanted)};
    return false;
  }

  const Field reply_;
  const Decoding decoding_;
  std::vector<Level> levels_;
  std::optional<Error> error_;
};

// Reads the body's JSON value into the fields of the reply's record: the whole
// body (strict), or only its first value, whatever follows it (lenient).
Status readReply(std::string_view body, const Fields& reply, Decoding decoding) {
  // nlohmann's reader skips a leading byte-order mark; JSON has none.
  if (body.starts_with("\xEF\xBB\xBF")) return Error{"a byte-order mark is not JSON"};
  MemberReader reader(reply, decoding);
  if (Json::sax_parse(body, &reader, nlohmann::detail::input_format_t::json,
                      /*strict=*/decoding == Decoding::strict)) {
    return {};
  }
  return *reader.error();
}

}  // namespace

Result<Stat_version> decodeStatVersion(std::string_view body) {
  Stat_version version;
  const Fields reply = {{"status", &version.Status}, {"data", &version.Version}};
  if (Status read = readReply(body, reply, Decoding::strict); !read) {
    return Error{"decoding the version reply: " + read.error().text};
  }
  return version;
}

A_company decodeCompany(std::string_view body) {
  A_company company;
  A_company_data& d = company.Data;
  const Fields data = {{"id", &d.ID},
                       {"title", &d.Title},
                       {"description", &d.Description},
                       {"logo", &d.Logo},
                       {"folder", &d.Folder},
                       {"data_reg", &d.DataReg},
                       {"d_hash", &d.DHash},
                       {"d_id", &d.DID},
                       {"audioTarget", &d.AudioTarget},
                       {"queueExists", &d.QueueExists},
                       {"nomatterAmountOfSec", &d.NomatterAmountOfSec},
                       {"zabbix_hostid", &d.ZabbixHostid},
                       {"status_ats", &d.StatusAts},
                       {"check_upgrade", &d.CheckUpgrade},
                       {"nomatterAmountOfSecGeneral", &d.NomatterAmountOfSecGeneral},
                       {"nomatterAmountOfSecQueue", &d.NomatterAmountOfSecQueue},
                       {"timeRange", &d.TimeRange}};
  const Fields reply = {{"status", &company.Status}, {"data", &data}};
  if (!readReply(body, reply, Decoding::lenient)) return A_company{};
  return company;
}

A_user decodeUser(std::string_view body) {
  A_user user;
  A_user_data& d = user.Data;
  const Fields data = {{"id", &d.ID},
                       {"name", &d.Name},
                       {"surname", &d.Surname},
                       {"middle_name", &d.MiddleName},
                       {"email", &d.Email},
                       {"password", &d.Password},
                       {"int_number", &d.IntNumber},
                       {"company_id", &d.CompanyID},
                       {"data_reg", &d.DataReg},
                       {"isAdmin", &d.IsAdmin},
                       {"isActive", &d.IsActive}};
  const Fields reply = {{"status", &user.Status}, {"data", &data}};
  if (!readReply(body, reply, Decoding::lenient)) return A_user{};
  return user;
}

}  // namespace vendor
