#include "database/batch.h"

#include <cstdint>
#include <variant>

#include "console/console.h"
#include "console/spinner.h"

const StatementBatch& telephonyTables() {
  static const StatementBatch tables = {
      {"cdr",
       {R"sql(CREATE TABLE IF NOT EXISTS `cdr` ( `id` INT(11) UNSIGNED NOT NULL AUTO_INCREMENT,`calldate` datetime NOT NULL DEFAULT '0000-00-00 00:00:00',`clid` VARCHAR(80) NOT NULL DEFAULT '',`src` VARCHAR(80) NOT NULL DEFAULT '',`dst` VARCHAR(80) NOT NULL DEFAULT '',`dcontext` VARCHAR(80) NOT NULL DEFAULT '',`channel` VARCHAR(80) NOT NULL DEFAULT '',`dstchannel` VARCHAR(80) NOT NULL DEFAULT '',`lastapp` VARCHAR(80) NOT NULL DEFAULT '',`lastdata` VARCHAR(80) NOT NULL DEFAULT '',`duration` INT(11) NOT NULL DEFAULT '0',`billsec` INT(11) NOT NULL DEFAULT '0',`disposition` VARCHAR(45) NOT NULL DEFAULT '',`amaflags` INT(11) NOT NULL DEFAULT '0',`accountcode` VARCHAR(20) NOT NULL DEFAULT '',`uniqueid` VARCHAR(32) NOT NULL DEFAULT '',`userfield` VARCHAR(255) NOT NULL DEFAULT '',`filename` VARCHAR(255) NOT NULL DEFAULT '',PRIMARY KEY (`id`),KEY `calldate` (`calldate`),KEY `accountcode` (`accountcode`),KEY `uniqueid` (`uniqueid`),KEY `dst` (`dst`),KEY `src` (`src`) ) ENGINE=InnoDB AUTO_INCREMENT=0 DEFAULT CHARSET=utf8;)sql"}},
      {"cel", {R"sql(CREATE TABLE IF NOT EXISTS `cel` (`id` INT(20) NOT NULL AUTO_INCREMENT,`eventtype` VARCHAR(30) NOT NULL,`eventtime` datetime NOT NULL,`cid_name` VARCHAR(80) NOT NULL,`cid_num` VARCHAR(80) NOT NULL,`cid_ani` VARCHAR(80) NOT NULL,`cid_rdnis` VARCHAR(80) NOT NULL,`cid_dnid` VARCHAR(80) NOT NULL,`exten` VARCHAR(80) NOT NULL,`context` VARCHAR(80) NOT NULL,`channame` VARCHAR(80) NOT NULL,`src` VARCHAR(80) DEFAULT NULL,`dst` VARCHAR(80) DEFAULT NULL,`channel` VARCHAR(80) DEFAULT NULL,`dstchannel` VARCHAR(80) DEFAULT NULL,`appname` VARCHAR(80) NOT NULL,`appdata` VARCHAR(80) NOT NULL,`amaflags` INT(11) NOT NULL,`accountcode` VARCHAR(20) NOT NULL,`uniqueid` VARCHAR(32) NOT NULL,`linkedid` VARCHAR(32) NOT NULL,`peer` VARCHAR(80) NOT NULL,`userdeftype` VARCHAR(255) NOT NULL,`eventextra` VARCHAR(255) DEFAULT NULL,`userfield` VARCHAR(255) DEFAULT NULL,PRIMARY KEY (`id`),KEY `uniqueid_index` (`uniqueid`),KEY `linkedid_index` (`linkedid`),KEY `eventtime` (`eventtime`),KEY `exten` (`exten`),KEY `eventtype` (`eventtype`)) ENGINE=InnoDB AUTO_INCREMENT=0 DEFAULT CHARSET=utf8;)sql"}},
      {"queue_log",
       {R"sql(CREATE TABLE IF NOT EXISTS `queue_log` (id INT(10) UNSIGNED NOT NULL AUTO_INCREMENT,`time` TIMESTAMP NULL DEFAULT '0000-00-00 00:00:00',callid VARCHAR(32) NOT NULL DEFAULT '',queuename VARCHAR(32) NOT NULL DEFAULT '',agent VARCHAR(32) NOT NULL DEFAULT '',event VARCHAR(32) NOT NULL DEFAULT '',data1 VARCHAR(100) NOT NULL DEFAULT '',data2 VARCHAR(100) NOT NULL DEFAULT '',data3 VARCHAR(100) NOT NULL DEFAULT '',data4 VARCHAR(100) NOT NULL DEFAULT '',data5 VARCHAR(100) NOT NULL DEFAULT '',PRIMARY KEY (`id`)) ENGINE=InnoDB DEFAULT CHARSET=utf8;)sql"}},
  };
  return tables;
}

const std::map<std::string, CreatedTable, std::less<>>& createdTelephonyTables() {
  static const std::map<std::string, CreatedTable, std::less<>> tables = {
      {"cdr",
       {.columns = {"id", "calldate", "clid", "src", "dst", "dcontext", "channel", "dstchannel",
                    "lastapp", "lastdata", "duration", "billsec", "disposition", "amaflags",
                    "accountcode", "uniqueid", "userfield", "filename"},
        .indexedColumns = {"id", "calldate", "accountcode", "uniqueid", "dst", "src"}}},
      {"cel",
       {.columns = {"id",       "eventtype", "eventtime",   "cid_name",    "cid_num",
                    "cid_ani",  "cid_rdnis", "cid_dnid",    "exten",       "context",
                    "channame", "src",       "dst",         "channel",     "dstchannel",
                    "appname",  "appdata",   "amaflags",    "accountcode", "uniqueid",
                    "linkedid", "peer",      "userdeftype", "eventextra",  "userfield"},
        .indexedColumns = {"id", "uniqueid", "linkedid", "eventtime", "exten", "eventtype"}}},
      {"queue_log",
       {.columns = {"id", "time", "callid", "queuename", "agent", "event", "data1", "data2",
                    "data3", "data4", "data5"},
        .indexedColumns = {"id"}}},
  };
  return tables;
}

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
  char quote = 0;  // inside a quoted string or identifier: its quote character
  for (char c : statement.sql) {
    if (quote != 0) {
      if (c == quote) quote = 0;
    } else if (c == '\'' || c == '"' || c == '`') {
      quote = c;
    } else if (c == '?' && next < statement.values.size()) {
      text += statement.secretValue == next ? std::string("***") : literal(statement.values[next]);
      ++next;
      continue;
    }
    text += c;
  }
  return text;
}

std::string quoteIdentifier(std::string_view name) {
  std::string quoted = "`";
  for (char c : name) {
    if (c == '`') quoted.push_back('`');
    quoted.push_back(c);
  }
  quoted.push_back('`');
  return quoted;
}

bool Target::creates(std::string_view table) const {
  return plan != nullptr && plan->createdTables.contains(table);
}

void showStepLine(const Target& target, std::string_view text) {
  if (target.plan == nullptr) console::writeLine(text);
}

std::string entryLine(std::string_view message, std::string_view displayName) {
  return console::format("%s %s", {message, displayName});
}

void runAnnounced(const Target& target, std::string_view line, const Statement& statement,
                  Announce kind, std::source_location where) {
  if (target.plan != nullptr) {
    target.plan->statements.push_back({std::string(line), statement});
    return;
  }
  console::printInfo(line);
  if (kind == Announce::batchEntry) console::writeLine("");
  console::whileSpinning([&] {
    Status ok = target.db.execute(statement.sql, statement.values, statement.secretValue);
    if (ok) return;
    if (kind == Announce::batchEntry) console::failStatement(ok.error());
    console::failGeneral(ok.error(), where);
  });
}

void runBatch(const Target& target, const StatementBatch& batch, std::string_view message) {
  for (const auto& [displayName, statement] : batch) {
    runAnnounced(target, entryLine(message, displayName), statement, Announce::batchEntry);
  }
}

StatementBatch missingTelephonyTables(const Target& target) {
  auto rows = target.db.query("SHOW TABLES");
  if (!rows) console::failGeneral(rows.error());
  StatementBatch missing = telephonyTables();
  while (rows->next()) {
    auto table = rows->text(0);
    if (!table) console::failGeneral(table.error());
    missing.erase(table.value());
  }
  if (Status ok = rows->err(); !ok) console::failGeneral(ok.error());
  return missing;
}

void createTelephonyTables(const Target& target) {
  const StatementBatch missing = missingTelephonyTables(target);
  runBatch(target, missing, "Создаю таблицу ");
  if (target.plan == nullptr) return;
  for (const auto& [table, statement] : missing) target.plan->createdTables.insert(table);
}
