// The vendor's version service and company and user service.
#pragma once

#include <string>
#include <string_view>
#include <variant>

#include "vendor_records.h"

// Ends the run when the request fails or its reply cannot be decoded.
std::string getStatVersion(std::string_view fid);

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

// The company record, then the administrator's. Ends the run when a request
// cannot be made or sent.
InfoFromAPI getInfoFromAPI(std::string_view fid);
