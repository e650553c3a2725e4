// One SQL statement of a database step, with the values bound to its
// placeholders, and the text it stands for.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "db/client.h"

namespace database {

// One SQL statement and, for the seed rows only, the values bound to its placeholders.
struct Statement {
  std::string sql;
  std::vector<db::Param> values = {};
  // The bound value that is a secret (the administrator's password): never shown.
  std::optional<std::size_t> secretValue = {};
};

// The statement as the server runs it: each placeholder replaced by its value
// as an SQL literal (text quoted and escaped, NULL, a number); the secret value
// shown as ***.
std::string statementText(const Statement& statement);

}  // namespace database
