// Rebuilding a telephony table beside the live one, for a PBX that is taking
// calls: the table that the run would leave is made empty under a name of its
// own, by the run's own changes applied to an empty copy of the live table, so
// that its schema is the run's by construction.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "database/plan.h"
#include "database/statement.h"
#include "db/client.h"
#include "error.h"

namespace database {

// The name of the table built beside `table`, and the name under which the
// live table is kept once the one built beside has taken its place.
std::string besideName(std::string_view table);
std::string keptName(std::string_view table);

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

// How often the swap tries for its tables, and how long it pauses between tries.
struct SwapPacing {
  int attempts = 1200;
  std::chrono::milliseconds pause{50};
};

// Puts the table built beside in the live table's place, and the live table
// under keptName(table), in one RENAME TABLE: the PBX's next insert goes to the
// new table. The rename never waits for the tables (NOWAIT): a statement that
// waits for a table exclusively makes every insert that arrives after it wait
// too, so while a query or an insert holds the table the rename gives up at
// once, pauses and tries again. Fails with the last refusal when every attempt
// found the table held, and at once on any other error.
Status swapIn(db::Connection& db, std::string_view table, SwapPacing pacing = {});

}  // namespace database
