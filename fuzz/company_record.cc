// The lenient company record: any body gives a record (never an exception),
// the record decodes the same once re-encoded, and the seed batch is built.
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "check.h"
#include "database/seed_rows.h"
#include "vendor_api/records.h"

namespace {

// Each inner list is a pair that starts with a string, which makes nlohmann build objects instead
// of arrays. A field left out here would escape the round-trip comparison.
nlohmann::ordered_json encoded(const A_company& company) {
  const A_company_data& d = company.Data;
  return {{"status", company.Status},
          {"data",
           {{"id", d.ID},
            {"title", d.Title},
            {"description", d.Description},
            {"logo", d.Logo},
            {"folder", d.Folder},
            {"data_reg", d.DataReg},
            {"d_hash", d.DHash},
            {"d_id", d.DID},
            {"audioTarget", d.AudioTarget},
            {"queueExists", d.QueueExists},
            {"nomatterAmountOfSec", d.NomatterAmountOfSec},
            {"zabbix_hostid", d.ZabbixHostid},
            {"status_ats", d.StatusAts},
            {"check_upgrade", d.CheckUpgrade},
            {"nomatterAmountOfSecGeneral", d.NomatterAmountOfSecGeneral},
            {"nomatterAmountOfSecQueue", d.NomatterAmountOfSecQueue},
            {"timeRange", d.TimeRange}}}};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  // Nothing here catches, so an exception from the decoder ends the run as a crash.
  const A_company company = vendor::decodeCompany(body);
  const nlohmann::ordered_json first = encoded(company);
  // dump() throws on invalid UTF-8, so the decoded strings must be valid whatever bytes came in.
  // The suffix makes the input more than one JSON value, which the decoder has to tolerate.
  const A_company again = vendor::decodeCompany(first.dump() + " trailing bytes are never read");
  FUZZ_CHECK(encoded(again) == first);
  const database::StatementBatch batch = database::seedRows(company, A_user{});
  // The count must stay 2 even with a default user and a company decoded from junk.
  FUZZ_CHECK(batch.size() == 2);
  return 0;
}
