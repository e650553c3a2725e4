#include "database/batch.h"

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

std::string entryLine(std::string_view message, std::string_view displayName) {
  return console::format("%s %s", {message, displayName});
}

void runAnnounced(db::Connection& db, std::string_view line, const Statement& statement,
                  Announce kind, std::source_location where) {
  console::printInfo(line);
  if (kind == Announce::batchEntry) console::writeLine("");
  console::whileSpinning([&] {
    Status ok = db.execute(statement.sql, statement.values);
    if (ok) return;
    if (kind == Announce::batchEntry) console::failStatement(ok.error());
    console::failGeneral(ok.error(), where);
  });
}

void runBatch(db::Connection& db, const StatementBatch& batch, std::string_view message) {
  for (const auto& [displayName, statement] : batch) {
    runAnnounced(db, entryLine(message, displayName), statement, Announce::batchEntry);
  }
}

StatementBatch missingTelephonyTables(db::Connection& db) {
  auto rows = db.query("SHOW TABLES");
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
