// Names of tables, columns and views that come from outside, made safe for SQL.
#pragma once

#include <string>
#include <string_view>

namespace database {

// `name` between backquotes, every backquote inside doubled: an identifier
// that SQL reads as one name whatever it holds.
std::string quoteIdentifier(std::string_view name);

// Whether two column names are the same to the server: equal but for case.
bool sameName(std::string_view a, std::string_view b);

}  // namespace database
