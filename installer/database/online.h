// Rebuilding a telephony table beside the live one, for a PBX that is taking
// calls: the table that the run would leave is made empty under a name of its
// own, by the run's own changes applied to an empty copy of the live table, so
// that its schema is the run's by construction.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "database/plan.h"
#include "database/statement.h"
#include "db/client.h"
#include "error.h"

namespace database {

// The name of the table built beside `table`.
std::string besideName(std::string_view table);

// A telephony table that the plan alters, and the plan's changes of it (its
// columns, indexes, engine and collation) in the run's order.
struct TableRebuild {
  std::string table;
  std::vector<Statement> changes;
};

// The telephony tables that the plan alters, in the order of their first
// change. A table that the plan creates is not among them: it is new and empty.
std::vector<TableRebuild> tableRebuilds(const Plan& plan);

// `change`, a change of `table` as the plan holds it ("ALTER TABLE `cdr` …" or
// "ALTER TABLE cdr …"), made a change of `other` instead. Any other statement is
// refused: only what the steps write is ever retargeted.
Result<Statement> retargeted(const Statement& change, std::string_view table,
                             std::string_view other);

// Makes besideName(table): an empty copy of the live table with the plan's
// changes applied, the table the run would leave without its rows. A table
// left under that name by an earlier attempt is dropped first; the live table
// is only read.
Status buildBeside(db::Connection& db, const TableRebuild& rebuild);

}  // namespace database
