// The vendor's replies read from JSON: the version reply, and the company and
// administrator records.
#pragma once

#include <string>
#include <string_view>

#include "error.h"
#include "vendor_records.h"

namespace vendor {

// The version reply.
struct Stat_version {
  std::string Status;   // "status", not examined
  std::string Version;  // "data"
};

// Members are read in the reply's order and matched to fields by name, exactly
// or else ignoring letter case; within one object a member of the exact name
// wins over those that match only ignoring case. A later member replaces an
// earlier one; null leaves a field as it stands; unknown members are ignored;
// text fields take JSON strings only. A byte-order mark before the value is not
// JSON.

// Strict: the whole body is one JSON value (white space around it allowed) and
// every member has its field's type; anything else is an error.
Result<Stat_version> decodeStatVersion(std::string_view body);

// Lenient: only the first JSON value of the body is read; a member of the wrong
// type is skipped; a body that does not start with a JSON value gives an empty
// record.
A_company decodeCompany(std::string_view body);
A_user decodeUser(std::string_view body);

}  // namespace vendor
