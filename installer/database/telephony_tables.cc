/*
 * Holds the CREATE statements of the three telephony tables and derives from them both what each
 * table will contain and which tables a database lacks. The column and index names are parsed out
 * of the SQL text once and kept as views into it. The creating step lists the server's tables,
 * runs the statements left over as a batch and, when only planning, notes the tables in the plan
 * so that later steps can count on them.
 */
#include "database/telephony_tables.h"

namespace database {

const StatementBatch& telephonyTables() {
  // The names in CreatedTable are views into these strings, so the batch is static and must not
  // change after it is first read.
  static const StatementBatch tables = {
      {"cdr",
       {R"sql(CREATE TABLE IF NOT EXISTS `cdr` ( `id` INT(11) UNSIGNED NOT NULL AUTO_INCREMENT,`calldate` datetime NOT NULL DEFAULT '0000-00-00 00:00:00',`clid` VARCHAR(80) NOT NULL DEFAULT '',`src` VARCHAR(80) NOT NULL DEFAULT '',`dst` VARCHAR(80) NOT NULL DEFAULT '',`dcontext` VARCHAR(80) NOT NULL DEFAULT '',`channel` VARCHAR(80) NOT NULL DEFAULT '',`dstchannel` VARCHAR(80) NOT NULL DEFAULT '',`lastapp` VARCHAR(80) NOT NULL DEFAULT '',`lastdata` VARCHAR(80) NOT NULL DEFAULT '',`duration` INT(11) NOT NULL DEFAULT '0',`billsec` INT(11) NOT NULL DEFAULT '0',`disposition` VARCHAR(45) NOT NULL DEFAULT '',`amaflags` INT(11) NOT NULL DEFAULT '0',`accountcode` VARCHAR(20) NOT NULL DEFAULT '',`uniqueid` VARCHAR(32) NOT NULL DEFAULT '',`userfield` VARCHAR(255) NOT NULL DEFAULT '',`filename` VARCHAR(255) NOT NULL DEFAULT '',PRIMARY KEY (`id`),KEY `calldate` (`calldate`),KEY `accountcode` (`accountcode`),KEY `uniqueid` (`uniqueid`),KEY `dst` (`dst`),KEY `src` (`src`) ) ENGINE=InnoDB AUTO_INCREMENT=0 DEFAULT CHARSET=utf8;)sql"}},
      {"cel", {R"sql(CREATE TABLE IF NOT EXISTS `cel` (`id` INT(20) NOT NULL AUTO_INCREMENT,`eventtype` VARCHAR(30) NOT NULL,`eventtime` datetime NOT NULL,`cid_name` VARCHAR(80) NOT NULL,`cid_num` VARCHAR(80) NOT NULL,`cid_ani` VARCHAR(80) NOT NULL,`cid_rdnis` VARCHAR(80) NOT NULL,`cid_dnid` VARCHAR(80) NOT NULL,`exten` VARCHAR(80) NOT NULL,`context` VARCHAR(80) NOT NULL,`channame` VARCHAR(80) NOT NULL,`src` VARCHAR(80) DEFAULT NULL,`dst` VARCHAR(80) DEFAULT NULL,`channel` VARCHAR(80) DEFAULT NULL,`dstchannel` VARCHAR(80) DEFAULT NULL,`appname` VARCHAR(80) NOT NULL,`appdata` VARCHAR(80) NOT NULL,`amaflags` INT(11) NOT NULL,`accountcode` VARCHAR(20) NOT NULL,`uniqueid` VARCHAR(32) NOT NULL,`linkedid` VARCHAR(32) NOT NULL,`peer` VARCHAR(80) NOT NULL,`userdeftype` VARCHAR(255) NOT NULL,`eventextra` VARCHAR(255) DEFAULT NULL,`userfield` VARCHAR(255) DEFAULT NULL,PRIMARY KEY (`id`),KEY `uniqueid_index` (`uniqueid`),KEY `linkedid_index` (`linkedid`),KEY `eventtime` (`eventtime`),KEY `exten` (`exten`),KEY `eventtype` (`eventtype`)) ENGINE=InnoDB AUTO_INCREMENT=0 DEFAULT CHARSET=utf8;)sql"}},
      {"queue_log",
       {R"sql(CREATE TABLE IF NOT EXISTS `queue_log` (id INT(10) UNSIGNED NOT NULL AUTO_INCREMENT,`time` TIMESTAMP NULL DEFAULT '0000-00-00 00:00:00',callid VARCHAR(32) NOT NULL DEFAULT '',queuename VARCHAR(32) NOT NULL DEFAULT '',agent VARCHAR(32) NOT NULL DEFAULT '',event VARCHAR(32) NOT NULL DEFAULT '',data1 VARCHAR(100) NOT NULL DEFAULT '',data2 VARCHAR(100) NOT NULL DEFAULT '',data3 VARCHAR(100) NOT NULL DEFAULT '',data4 VARCHAR(100) NOT NULL DEFAULT '',data5 VARCHAR(100) NOT NULL DEFAULT '',PRIMARY KEY (`id`)) ENGINE=InnoDB DEFAULT CHARSET=utf8;)sql"}},
  };
  return tables;
}

namespace {

// Needed for the cdr statement, which has a blank after its opening parenthesis: with it left in
// place, cutting at the first blank would give an empty column name. Only blanks are removed, not
// tabs or line breaks.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

// The length check keeps a lone backquote from counting as both the opening and the closing one,
// which would make size() - 2 wrap around.
std::string_view unquoted(std::string_view name) {
  if (name.size() >= 2 && name.front() == '`' && name.back() == '`') {
    return name.substr(1, name.size() - 2);
  }
  return name;
}

// What one of the CREATE statements above makes, read from its own text, so
// that its columns are written once: the definitions between its outermost
// parentheses, split at the commas outside any inner parentheses. A definition
// that starts with PRIMARY KEY or KEY indexes the one column in its parentheses;
// any other starts with its column's name, in backquotes or bare.
CreatedTable createdBy(std::string_view statement) {
  // The last closing parenthesis ends the definitions only as long as the table options after it,
  // such as ENGINE and CHARSET, contain none.
  const size_t open = statement.find('(');
  const size_t close = statement.rfind(')');
  const std::string_view body = statement.substr(open + 1, close - open - 1);
  CreatedTable created;
  auto take = [&created](std::string_view definition) {
    definition = trimmed(definition);
    // "KEY `dst` (`dst`)" gives dst, taken from the parentheses and not from the index's name. A
    // key over several columns would come out as one name, and a definition starting with UNIQUE
    // would be taken for a column, so either kind needs handling here before a statement uses it.
    if (definition.starts_with("PRIMARY KEY") || definition.starts_with("KEY")) {
      const size_t from = definition.find('(');
      const size_t to = definition.find(')', from);
      created.indexedColumns.push_back(unquoted(definition.substr(from + 1, to - from - 1)));
    } else {
      // "`src` VARCHAR(80) NOT NULL" is cut at its first blank and gives src.
      created.columns.push_back(unquoted(definition.substr(0, definition.find(' '))));
    }
  };
  int depth = 0;
  size_t start = 0;
  for (size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '(') ++depth;
    if (body[i] == ')') --depth;
    // A comma within a type, as in DECIMAL(10,2), is at depth 1 and does not split. Quoted texts
    // are not recognised, so a default value containing a comma or parenthesis would upset the
    // split; the present ones have neither.
    if (body[i] == ',' && depth == 0) {
      take(body.substr(start, i - start));
      start = i + 1;
    }
  }
  // No comma follows the last definition, so the loop leaves it over; in cdr that is the key on
  // src.
  take(body.substr(start));
  return created;
}

}  // namespace

const std::map<std::string, CreatedTable, std::less<>>& createdTelephonyTables() {
  // Parsed on the first call only. The loop takes the statements by reference: views into a copy
  // would dangle once the copy was gone.
  static const std::map<std::string, CreatedTable, std::less<>> tables = [] {
    std::map<std::string, CreatedTable, std::less<>> read;
    for (const auto& [table, statement] : telephonyTables()) read[table] = createdBy(statement.sql);
    return read;
  }();
  return tables;
}

Result<StatementBatch> missingTelephonyTables(const Target& target) {
  auto rows = target.db().query(kTableListing);
  if (!rows) return stepFailed(rows.error());
  // Starts from a copy of all three statements and strikes out each table that the server lists;
  // names of other tables erase nothing.
  StatementBatch missing = telephonyTables();
  while (rows->next()) {
    auto table = rows->text(0);
    if (!table) return stepFailed(table.error());
    missing.erase(table.value());
  }
  // The loop also ends when reading fails. Without this check a listing cut short would make
  // existing tables look missing.
  if (Status ok = rows->err(); !ok) return stepFailed(ok.error());
  return missing;
}

Status createTelephonyTables(Target& target) {
  Result<StatementBatch> missing = missingTelephonyTables(target);
  if (!missing) return missing.error();
  if (Status ran = runBatch(target, *missing, "Создаю таблицу ", Change::telephonyTable); !ran) {
    return ran;
  }
  if (!target.planning()) return {};
  // Nothing was created while planning, so a later listing of these tables would fail. Recording
  // them lets scanSchema use the names from the CREATE statement instead.
  for (const auto& [table, statement] : *missing) target.plan().createdTables.insert(table);
  return {};
}

}  // namespace database
