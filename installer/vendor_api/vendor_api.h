// The vendor's version service and company and user service.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "error.h"
#include "vendor_records.h"

namespace vendor {

// The version of the statistics system for this customer, or why there is none:
// the request failed or its reply could not be decoded, shown with the
// version's own failure message.
Result<std::string> getStatVersion(std::string_view fid);

// Both records of the customer, each with its id.
struct CustomerRecords {
  A_company company;
  A_user administrator;
};
// The company record came without an id; the administrator was not asked for.
struct NoCompanyRecord {};
// The administrator record came without an id.
struct NoAdministratorRecord {};

using InfoFromAPI = std::variant<CustomerRecords, NoCompanyRecord, NoAdministratorRecord>;

// The company record, then the administrator's, or why a request could not be
// made or sent.
Result<InfoFromAPI> getInfoFromAPI(std::string_view fid);

}  // namespace vendor
