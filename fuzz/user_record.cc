// The lenient administrator record: any body gives a record (never an
// exception), the record decodes the same once re-encoded, and the seed batch
// is built.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "check.h"
#include "database/seed_rows.h"
#include "vendor_api/records.h"

namespace {

nlohmann::ordered_json encoded(const A_user& user) {
  const A_user_data& d = user.Data;
  return {{"status", user.Status},
          {"data",
           {{"id", d.ID},
            {"name", d.Name},
            {"surname", d.Surname},
            {"middle_name", d.MiddleName},
            {"email", d.Email},
            {"password", d.Password},
            {"int_number", d.IntNumber},
            {"company_id", d.CompanyID},
            {"data_reg", d.DataReg},
            {"isAdmin", d.IsAdmin},
            {"isActive", d.IsActive}}}};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const A_user user = vendor::decodeUser(body);
  const nlohmann::ordered_json first = encoded(user);
  const A_user again = vendor::decodeUser(first.dump() + " trailing bytes are never read");
  FUZZ_CHECK(encoded(again) == first);
  const database::StatementBatch batch = database::seedRows(A_company{}, user);
  FUZZ_CHECK(batch.size() == 2);
  return 0;
}
