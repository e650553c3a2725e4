/*
 * Renders a statement with its values written in, by copying the SQL and replacing each
 * placeholder outside quotes with the next value in order. For example, VALUES (?, ?) with 1 and
 * O'B becomes VALUES (1, 'O\'B').
 */
#include "database/statement.h"

#include <cstdint>
#include <variant>

namespace database {

namespace {

// A value as an SQL literal, text escaped as the client library escapes it.
std::string literal(const db::Param& value) {
  if (const auto* number = std::get_if<std::int64_t>(&value)) return std::to_string(*number);
  if (std::holds_alternative<db::Null>(value)) return "NULL";
  std::string quoted = "'";
  for (char c : std::get<std::string>(value)) {
    switch (c) {
      case '\0':
        quoted += "\\0";
        break;
      case '\n':
        quoted += "\\n";
        break;
      case '\r':
        quoted += "\\r";
        break;
      case '\x1a':
        quoted += "\\Z";
        break;
      case '\\':
      case '\'':
      case '"':
        quoted += '\\';
        quoted += c;
        break;
      default:
        quoted += c;
    }
  }
  quoted += '\'';
  return quoted;
}

}  // namespace

std::string statementText(const Statement& statement) {
  std::string text;
  std::size_t next = 0;
  // A question mark inside quotes is ordinary text and must not use up a value, or the later ones
  // would shift.
  char quote = 0;  // inside a quoted string or identifier: its quote character
  for (char c : statement.sql) {
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '\'' || c == '"' || c == '`') {
      // Once the values run out, a further question mark is copied as it stands.
      quote = c;
    } else if (c == '?' && next < statement.values.size()) {
      // An empty secretValue equals no index, so nothing is masked then.
      text += statement.secretValue == next ? std::string("***") : literal(statement.values[next]);
      ++next;
      continue;
    }
    text += c;
  }
  return text;
}

}  // namespace database
