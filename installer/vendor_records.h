// The company and administrator records as the vendor's company and user
// service gives them: the vendor client fills them, the seed rows are made of
// them. Plain data only.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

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
