// The records of the vendor's replies, how they are read from JSON, and the
// seed rows built from them.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "database/batch.h"
#include "error.h"

// The version reply.
struct Stat_version {
  std::string Status;   // "status", not examined
  std::string Version;  // "data"
};

struct A_company_data {
  std::string ID;  // "id"
  std::string Title;
  std::string Description;
  nlohmann::ordered_json Logo;  // any JSON value
  std::string Folder;
  std::string DataReg;  // "data_reg"
  std::string DHash;    // "d_hash"
  std::string DID;      // "d_id"
  std::string AudioTarget;
  std::string QueueExists;
  std::string NomatterAmountOfSec;
  std::string ZabbixHostid;  // "zabbix_hostid"
  std::string StatusAts;     // "status_ats"
  std::string CheckUpgrade;  // "check_upgrade"
  std::string NomatterAmountOfSecGeneral;
  std::string NomatterAmountOfSecQueue;
  std::string TimeRange;
};

// The company reply.
struct A_company {
  std::string Status;
  A_company_data Data;
};

struct A_user_data {
  std::string ID;  // "id"
  std::string Name;
  std::string Surname;
  std::string MiddleName;  // "middle_name"
  std::string Email;
  std::string Password;
  nlohmann::ordered_json IntNumber;  // "int_number", any JSON value
  std::string CompanyID;             // "company_id"
  std::string DataReg;               // "data_reg"
  std::string IsAdmin;               // "isAdmin"
  std::string IsActive;              // "isActive"
};

// The administrator reply.
struct A_user {
  std::string Status;
  A_user_data Data;
};

// Members are matched to fields by name, exactly or else ignoring letter case;
// unknown members are ignored; null or a missing member leaves a field empty;
// text fields take JSON strings only.

// Strict: the whole body is one JSON value (white space around it allowed) and
// every member has its field's type; anything else is an error.
Result<Stat_version> decodeStatVersion(std::string_view body);

// Lenient: only the first JSON value of the body is read; a member of the wrong
// type is skipped; a body that is not JSON gives an empty record.
A_company decodeCompany(std::string_view body);
A_user decodeUser(std::string_view body);

// The seed batch: "a_company" and "a_user", one INSERT each, every value bound.
StatementBatch aCompanyAuser(const A_company& company, const A_user& user);
