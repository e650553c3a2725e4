// Columns and indexes of cdr, cel and queue_log that the statistics system reads.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "console/spinner.h"
#include "db_client.h"

// Table -> column name -> the statement that adds the column or an index on it.
using Catalogue = std::map<std::string, std::map<std::string, std::string>>;

// The catalogue of a mode, "fields" or "indexes", whole; empty for any other text.
Catalogue catalogue(std::string_view what);

// Reads the current row of an index listing and gives its Column_name: a row of
// 13 or more columns in the 13-column layout (later columns unread), else in the
// 12-column layout; a row of fewer columns gives the column-count error.
Result<std::string> readIndexColumnName(db::RowSet& rows);

// what is "fields" or "indexes". Returns the missing items of that catalogue and
// whether a column (or indexed column) named recordingfile was present.
std::pair<Catalogue, bool> checkTableFieldsOrIndexes(db::Connection& db, std::string_view what);

void createTableIndexesOrFields(const Catalogue& mustExist, db::Connection& db,
                                std::string_view what, console::Spinner& s);
