#include "database/telephony_tables.h"

namespace database {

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

Result<StatementBatch> missingTelephonyTables(const Target& target) {
  auto rows = target.db().query("SHOW TABLES");
  if (!rows) return stepFailed(rows.error());
  StatementBatch missing = telephonyTables();
  while (rows->next()) {
    auto table = rows->text(0);
    if (!table) return stepFailed(table.error());
    missing.erase(table.value());
  }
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
  for (const auto& [table, statement] : *missing) target.plan().createdTables.insert(table);
  return {};
}

}  // namespace database
