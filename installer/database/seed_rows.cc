#include "database/seed_rows.h"

#include <cstdint>
#include <string>

#include "statistics_system.h"

namespace database {

StatementBatch seedRows(const A_company& company, const A_user& user) {
  const A_company_data& c = company.Data;
  const A_user_data& u = user.Data;
  StatementBatch batch;
  batch["a_company"] = Statement{
      "INSERT INTO `a_company` (`id`, `title`, `description`, `logo`, `folder`, `data_reg`, "
      "`d_hash`, `d_id`, `audioTarget`, `queueExists`) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {c.ID, c.Title, c.Description, db::Null{}, c.Folder, c.DataReg, c.DHash, c.DID,
       std::string(statistics_system::kRecordingsInCustomerDirectory), std::int64_t{1}}};
  // The administrator always gets the identifier 1, and isAdmin 0.
  batch["a_user"] = Statement{
      .sql =
          "INSERT INTO `a_user` (`id`, `name`, `surname`, `middle_name`, `email`, `password`, "
          "`company_id`, `data_reg`, `isAdmin`, `isActive`) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      .values = {std::int64_t{1}, u.Name, std::string(), std::string(), u.Email, u.Password,
                 u.CompanyID, u.DataReg, std::int64_t{0}, std::int64_t{1}},
      .secretValue = 5};
  return batch;
}

}  // namespace database
