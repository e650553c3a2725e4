/*
 * Copies the name byte by byte, doubling backquotes: a`b comes out as `a``b`.
 */
#include "database/identifier.h"

namespace database {

std::string quoteIdentifier(std::string_view name) {
  std::string quoted = "`";
  for (char c : name) {
    if (c == '`') quoted.push_back('`');
    quoted.push_back(c);
  }
  quoted.push_back('`');
  return quoted;
}

}  // namespace database
