// The filename trigger of cdr across the rebuild: read from the live table,
// retargeted, and made again on the table that takes the PBX's records.
#include "database/online.h"

#include <algorithm>
#include <cctype>

#include "database/identifier.h"
#include "database/online_parts.h"
#include "database/readiness.h"
#include "database/trigger_views.h"

namespace database {

namespace {

// One token of a statement: where it starts and ends, and whether it is a
// plain word (a keyword or an unquoted name).
struct Token {
  std::size_t from = 0;
  std::size_t to = 0;
  bool word = false;
};

// The tokens of `text` up to `most` of them: words, quoted names and strings
// (`…`, '…', "…", a doubled quote or a backslash inside), and any other
// character alone; blanks and /* comments */ between them left out.
std::vector<Token> tokensOf(std::string_view text, std::size_t most) {
  std::vector<Token> tokens;
  std::size_t at = 0;
  auto isWord = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$' ||
           static_cast<unsigned char>(c) >= 0x80;
  };
  while (at < text.size() && tokens.size() < most) {
    const char c = text[at];
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++at;
    } else if (text.substr(at, 2) == "/*") {
      const std::size_t end = text.find("*/", at + 2);
      at = end == std::string_view::npos ? text.size() : end + 2;
    } else if (c == '`' || c == '\'' || c == '"') {
      std::size_t end = at + 1;
      while (end < text.size()) {
        if (c != '`' && text[end] == '\\') {
          end += 2;
        } else if (text[end] == c && end + 1 < text.size() && text[end + 1] == c) {
          end += 2;
        } else if (text[end] == c) {
          break;
        } else {
          ++end;
        }
      }
      tokens.push_back({at, std::min(end + 1, text.size()), false});
      at = std::min(end + 1, text.size());
    } else if (isWord(c)) {
      std::size_t end = at;
      while (end < text.size() && isWord(text[end])) ++end;
      tokens.push_back({at, end, true});
      at = end;
    } else {
      tokens.push_back({at, at + 1, false});
      ++at;
    }
  }
  return tokens;
}

// The statement of the trigger that the record puts on the live table: the
// run's own where the run makes it, otherwise the one the table had, as the
// server kept it (or, in a record of an older installer, from its parts).
std::string triggerStatement(const RebuildRecord& record) {
  if (record.fillsFilename || !record.trigger) return filenameTrigger().sql;
  if (!record.trigger->statement.empty()) return record.trigger->statement;
  return "CREATE TRIGGER `before_insert_cdr` " + record.trigger->timing + " " +
         record.trigger->event + " ON " + quoteIdentifier(record.table) + " FOR EACH ROW " +
         record.trigger->body;
}

// A name of a character set or collation as the server gives it.
bool plainName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
  });
}

}  // namespace

Result<std::string> triggerRetargeted(std::string_view statement,
                                      std::optional<std::string_view> name,
                                      std::string_view table) {
  const std::vector<Token> tokens = tokensOf(statement, 64);
  auto is = [&](std::size_t at, std::string_view word) {
    return at < tokens.size() && tokens[at].word && sameName(statement.substr(tokens[at].from, tokens[at].to - tokens[at].from), word);
  };
  auto refused = [&] {
    return Error{"not a CREATE TRIGGER statement: " + std::string(statement.substr(0, 200))};
  };
  // CREATE [OR REPLACE] [DEFINER = …] TRIGGER [IF NOT EXISTS] name
  // {BEFORE | AFTER} {INSERT | UPDATE | DELETE} ON table …
  if (!is(0, "CREATE")) return refused();
  std::size_t at = 1;
  while (at < tokens.size() && !is(at, "TRIGGER")) ++at;
  if (at == tokens.size()) return refused();
  ++at;
  if (is(at, "IF") && is(at + 1, "NOT") && is(at + 2, "EXISTS")) at += 3;
  // A name, or a database's name, a dot and a name.
  auto nameAt = [&](std::size_t first) -> std::optional<std::size_t> {
    if (first >= tokens.size()) return std::nullopt;
    if (first + 2 < tokens.size() && statement[tokens[first + 1].from] == '.' &&
        tokens[first + 1].to == tokens[first + 1].from + 1) {
      return first + 2;
    }
    return first;
  };
  const std::optional<std::size_t> nameEnd = nameAt(at);
  if (!nameEnd) return refused();
  const std::size_t nameFrom = at;
  at = *nameEnd + 1;
  if (!(is(at, "BEFORE") || is(at, "AFTER"))) return refused();
  if (!(is(at + 1, "INSERT") || is(at + 1, "UPDATE") || is(at + 1, "DELETE"))) return refused();
  if (!is(at + 2, "ON")) return refused();
  const std::size_t tableFrom = at + 3;
  const std::optional<std::size_t> tableEnd = nameAt(tableFrom);
  if (!tableEnd) return refused();
  std::string made(statement.substr(0, tokens[nameFrom].from));
  made += name ? quoteIdentifier(*name)
               : std::string(statement.substr(tokens[nameFrom].from,
                                              tokens[*nameEnd].to - tokens[nameFrom].from));
  made += statement.substr(tokens[*nameEnd].to, tokens[tableFrom].from - tokens[*nameEnd].to);
  made += quoteIdentifier(table);
  made += statement.substr(tokens[*tableEnd].to);
  return made;
}

// Whether the trigger named before_insert_cdr stands on `table`.
Result<bool> triggerOn(db::Connection& db, std::string_view table) {
  Result<std::int64_t> count =
      readNumber(db, "SELECT COUNT(*) FROM information_schema.TRIGGERS WHERE TRIGGER_SCHEMA = "
                     "DATABASE() AND TRIGGER_NAME = 'before_insert_cdr' AND EVENT_OBJECT_TABLE = '" +
                         std::string(table) + "'");
  if (!count) return count.error();
  return *count > 0;
}

// The trigger named before_insert_cdr on `table` as the server keeps it, or
// none: what it does, and what makes it again as it was (SHOW CREATE TRIGGER).
std::string triggerOnKey(std::string_view table) { return "trigger on " + std::string(table); }

Result<bool> triggerThere(RebuildTarget& target, std::string_view table) {
  if (std::optional<bool> made = target.made(triggerOnKey(table))) return *made;
  return triggerOn(target.db(), table);
}

Result<std::optional<FoundTrigger>> triggerFoundOn(db::Connection& db, std::string_view table) {
  Result<db::RowSet> rows = db.query(
      "SELECT ACTION_TIMING, EVENT_MANIPULATION, ACTION_STATEMENT FROM "
      "information_schema.TRIGGERS WHERE TRIGGER_SCHEMA = DATABASE() AND TRIGGER_NAME = "
      "'before_insert_cdr' AND EVENT_OBJECT_TABLE = ?",
      {std::string(table)});
  if (!rows) return rows.error();
  if (!rows->next()) {
    if (Status read = rows->err(); !read) return read.error();
    return std::optional<FoundTrigger>();
  }
  FoundTrigger found;
  for (auto [column, field] : {std::pair{0, &found.timing}, std::pair{1, &found.event},
                               std::pair{2, &found.body}}) {
    Result<std::string> text = rows->text(static_cast<std::size_t>(column));
    if (!text) return text.error();
    *field = *text;
  }
  // Trigger, sql_mode, SQL Original Statement, character_set_client,
  // collation_connection, Database Collation, Created.
  Result<Rows> shown = readRows(db, "SHOW CREATE TRIGGER `before_insert_cdr`");
  if (!shown) return shown.error();
  if (shown->empty() || shown->front().size() < 5) {
    return Error{"SHOW CREATE TRIGGER before_insert_cdr: no row"};
  }
  const std::vector<std::optional<std::string>>& row = shown->front();
  found.sqlMode = row[1].value_or("");
  found.statement = row[2].value_or("");
  found.charset = row[3].value_or("");
  found.collation = row[4].value_or("");
  return std::optional<FoundTrigger>(std::move(found));
}

// The record's trigger made as `name` (none: its own name) on `onTable`,
// never waiting for the table. The table's own trigger is made under the
// sql_mode, client character set and connection collation it was made with,
// its text sent in that character set, so that SHOW CREATE TRIGGER shows it
// as it was but for its table; the session then gets its own back. The run's
// trigger is made under the session's own, as the run makes it.
Status makeTrigger(RebuildTarget& target, const RebuildRecord& record,
                   std::optional<std::string_view> name, std::string_view onTable,
                   const RebuildStatement& shown) {
  Result<std::string> statement = triggerRetargeted(triggerStatement(record), name, onTable);
  if (!statement) return statement.error();
  RebuildStatement sent = shown;
  sent.sql = *statement;
  target.makes(triggerOnKey(onTable), true);
  if (record.fillsFilename || !record.trigger || record.trigger->statement.empty()) {
    return target.sendWithoutWaiting(sent);
  }
  // The table's own trigger, made under the settings it was made with: the
  // plan shows the statement, and says the settings around it in its line.
  if (target.planning()) return target.sendWithoutWaiting(sent);
  db::Connection& db = target.db();
  const FoundTrigger& found = *record.trigger;
  if (!plainName(found.charset) || !plainName(found.collation)) {
    return Error{"the trigger of " + record.table + " names an unknown character set: " +
                 found.charset + "/" + found.collation};
  }
  Result<Rows> session = readRows(
      db, "SELECT @@SESSION.sql_mode, @@SESSION.character_set_client, "
          "@@SESSION.collation_connection, @@SESSION.character_set_results");
  if (!session) return session.error();
  if (session->empty()) return Error{"the server sent no session settings"};
  const std::vector<std::optional<std::string>> own = session->front();
  for (std::size_t at : {1, 2, 3}) {
    if (own[at] && !plainName(*own[at])) return Error{"an unknown session setting: " + *own[at]};
  }
  std::string text = *statement;
  const bool ascii = std::all_of(text.begin(), text.end(),
                                 [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (!ascii) {
    // Its bytes in the trigger's own character set, as the server converts them.
    if (Status raw = db.execute("SET SESSION character_set_results = NULL"); !raw) return raw;
    Result<std::optional<std::string>> converted =
        readValue(db, "SELECT CONVERT(? USING " + found.charset + ")", {text});
    if (!converted) return converted.error();
    if (!*converted) return Error{"the trigger's text has no form in " + found.charset};
    text = **converted;
  }
  Status set = db.execute("SET SESSION sql_mode = ?", {found.sqlMode});
  if (set) {
    set = db.execute("SET SESSION character_set_client = " + found.charset +
                     ", collation_connection = " + found.collation);
  }
  Status made = set ? executeWithoutWaiting(db, text) : set;
  Status restored = db.execute(
      "SET SESSION character_set_client = " + own[1].value_or("utf8mb4") +
      ", collation_connection = " + own[2].value_or("utf8mb4_general_ci") +
      ", character_set_results = " + own[3].value_or("NULL"));
  if (restored) restored = db.execute("SET SESSION sql_mode = ?", {own[0].value_or("")});
  if (!made) return made;
  return restored;
}

}  // namespace database
