/*
 * Turns each map entry into a console line and one runAnnounced call; nothing here undoes the
 * earlier entries when a later one fails.
 */
#include "database/batch.h"

#include "console/console.h"

namespace database {

// The blank is added even after a message that ends in one, so "Создаю таблицу " and "first" come
// out with two blanks between them.
std::string entryLine(std::string_view message, std::string_view displayName) {
  return console::format("%s %s", {message, displayName});
}

Status runBatch(Target& target, const StatementBatch& batch, std::string_view message,
                Change change) {
  for (const auto& [displayName, statement] : batch) {
    Status ran = runAnnounced(target, change, displayName, entryLine(message, displayName),
                              statement, Announce::batchEntry);
    if (!ran) return ran;
  }
  return {};
}

}  // namespace database
