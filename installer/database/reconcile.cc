#include "database/reconcile.h"

#include <optional>
#include <vector>

#include "console/console.h"
#include "database/batch.h"

namespace {

// One row of the column listing ("DESCRIBE table").
struct AsteriskTablesFields {
  std::string Field, Type, Null, Key, Extra;
  std::optional<std::string> Default;
};

// One row of the index listing ("SHOW INDEX FROM table"), 13-column layout.
struct AsteriskTablesIndexesNewMySQL {
  std::string Table, Non_unique, Key_name, Seq_in_index, Column_name, Collation, Null, Index_type,
      Comment, Index_comment;
  std::optional<std::string> Cardinality, Sub_part, Packed;
};

// The same in the 12-column layout of older servers, without Index_comment.
struct AsteriskTablesIndexesOldMySQL {
  std::string Table, Non_unique, Key_name, Seq_in_index, Column_name, Collation, Null, Index_type,
      Comment;
  std::optional<std::string> Cardinality, Sub_part, Packed;
};

const Catalogue& fieldsCatalogue() {
  static const Catalogue catalogue = {
      {"cdr",
       {
           {"id",
            "ALTER TABLE `cdr` ADD `id` INT(11) UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY;"},
           {"calldate",
            "ALTER TABLE `cdr` ADD `calldate` datetime NOT NULL DEFAULT '0000-00-00 00:00:00';"},
           {"clid", "ALTER TABLE `cdr` ADD `clid` VARCHAR(80) NOT NULL DEFAULT '';"},
           {"src", "ALTER TABLE `cdr` ADD `src` VARCHAR(80) NOT NULL DEFAULT '';"},
           {"dst", "ALTER TABLE `cdr` ADD `dst` VARCHAR(80) NOT NULL DEFAULT '';"},
           {"realsrc", "ALTER TABLE `cdr` ADD `realsrc` VARCHAR(80) NOT NULL DEFAULT '';"},
           {"realdst", "ALTER TABLE `cdr` ADD `realdst` VARCHAR(80) NOT NULL DEFAULT '';"},
           {"dcontext", "ALTER TABLE `cdr` ADD `dcontext` VARCHAR(80) NOT NULL DEFAULT '';"},
           {"channel", "ALTER TABLE `cdr` ADD `channel` VARCHAR(80) NOT NULL DEFAULT '';"},
           {"dstchannel", "ALTER TABLE `cdr` ADD `dstchannel` VARCHAR(80) NOT NULL DEFAULT '';"},
           {"lastapp", "ALTER TABLE `cdr` ADD `lastapp` VARCHAR(80) NOT NULL DEFAULT '';"},
           {"lastdata", "ALTER TABLE `cdr` ADD `lastdata` VARCHAR(80) NOT NULL DEFAULT '';"},
           {"duration", "ALTER TABLE `cdr` ADD `duration` INT(11) NOT NULL DEFAULT '0';"},
           {"billsec", "ALTER TABLE `cdr` ADD `billsec` INT(11) NOT NULL DEFAULT '0';"},
           {"disposition", "ALTER TABLE `cdr` ADD `disposition` VARCHAR(45) NOT NULL DEFAULT '';"},
           {"amaflags", "ALTER TABLE `cdr` ADD `amaflags` INT(11) NOT NULL DEFAULT '0';"},
           {"accountcode", "ALTER TABLE `cdr` ADD `accountcode` VARCHAR(20) NOT NULL DEFAULT '';"},
           {"uniqueid", "ALTER TABLE `cdr` ADD `uniqueid` VARCHAR(32) NOT NULL DEFAULT '';"},
           {"userfield", "ALTER TABLE `cdr` ADD `userfield` VARCHAR(255) NOT NULL DEFAULT '';"},
           {"filename", "ALTER TABLE `cdr` ADD `filename` VARCHAR(255) DEFAULT 'none';"},
           {"comment_id", "ALTER TABLE `cdr` ADD `comment_id` INT NOT NULL DEFAULT '0';"},
           {"recordingfile", "ALTER TABLE `cdr` ADD `recordingfile` VARCHAR(120) DEFAULT 'none';"},
       }},
      {"cel",
       {
           {"id", "ALTER TABLE `cel` ADD `id` INT(20) NOT NULL AUTO_INCREMENT PRIMARY KEY;"},
           {"eventtype", "ALTER TABLE `cel` ADD `eventtype` VARCHAR(30) NOT NULL;"},
           {"eventtime", "ALTER TABLE `cel` ADD `eventtime` datetime NOT NULL;"},
           {"cid_name", "ALTER TABLE `cel` ADD `cid_name` VARCHAR(80) NOT NULL;"},
           {"cid_num", "ALTER TABLE `cel` ADD `cid_num` VARCHAR(80) NOT NULL;"},
           {"cid_ani", "ALTER TABLE `cel` ADD `cid_ani` VARCHAR(80) NOT NULL;"},
           {"cid_rdnis", "ALTER TABLE `cel` ADD `cid_rdnis` VARCHAR(80) NOT NULL;"},
           {"cid_dnid", "ALTER TABLE `cel` ADD `cid_dnid` VARCHAR(80) NOT NULL;"},
           {"exten", "ALTER TABLE `cel` ADD `exten` VARCHAR(80) NOT NULL;"},
           {"context", "ALTER TABLE `cel` ADD `context` VARCHAR(80) NOT NULL;"},
           {"channame", "ALTER TABLE `cel` ADD `channame` VARCHAR(80) NOT NULL;"},
           {"src", "ALTER TABLE `cel` ADD `src` VARCHAR(80) DEFAULT NULL;"},
           {"dst", "ALTER TABLE `cel` ADD `dst` VARCHAR(80) DEFAULT NULL;"},
           {"channel", "ALTER TABLE `cel` ADD `channel` VARCHAR(80) DEFAULT NULL;"},
           {"dstchannel", "ALTER TABLE `cel` ADD `dstchannel` VARCHAR(80) DEFAULT NULL;"},
           {"appname", "ALTER TABLE `cel` ADD `appname` VARCHAR(80) NOT NULL;"},
           {"appdata", "ALTER TABLE `cel` ADD `appdata` VARCHAR(80) NOT NULL;"},
           {"amaflags", "ALTER TABLE `cel` ADD `amaflags` INT(11) NOT NULL;"},
           {"accountcode", "ALTER TABLE `cel` ADD `accountcode` VARCHAR(20) NOT NULL;"},
           {"uniqueid", "ALTER TABLE `cel` ADD `uniqueid` VARCHAR(32) NOT NULL;"},
           {"linkedid", "ALTER TABLE `cel` ADD `linkedid` VARCHAR(32) NOT NULL;"},
           {"peer", "ALTER TABLE `cel` ADD `peer` VARCHAR(80) NOT NULL;"},
           {"userdeftype", "ALTER TABLE `cel` ADD `userdeftype` VARCHAR(255) NOT NULL;"},
           {"eventextra", "ALTER TABLE `cel` ADD `eventextra` VARCHAR(255) DEFAULT NULL;"},
           {"userfield", "ALTER TABLE `cel` ADD `userfield` VARCHAR(255) DEFAULT NULL;"},
       }},
      {"queue_log",
       {
           {"id",
            "ALTER TABLE `queue_log` ADD `id` INT(10) UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY "
            "KEY;"},
           {"time",
            "ALTER TABLE `queue_log` ADD `time` TIMESTAMP NULL DEFAULT '0000-00-00 00:00:00';"},
           {"callid", "ALTER TABLE `queue_log` ADD `callid` VARCHAR(32) NOT NULL DEFAULT '';"},
           {"queuename",
            "ALTER TABLE `queue_log` ADD `queuename` VARCHAR(32) NOT NULL DEFAULT '';"},
           {"agent", "ALTER TABLE `queue_log` ADD `agent` VARCHAR(32) NOT NULL DEFAULT '';"},
           {"event", "ALTER TABLE `queue_log` ADD `event` VARCHAR(32) NOT NULL DEFAULT '';"},
           {"data1", "ALTER TABLE `queue_log` ADD `data1` VARCHAR(100) NOT NULL DEFAULT '';"},
           {"data2", "ALTER TABLE `queue_log` ADD `data2` VARCHAR(100) NOT NULL DEFAULT '';"},
           {"data3", "ALTER TABLE `queue_log` ADD `data3` VARCHAR(100) NOT NULL DEFAULT '';"},
           {"data4", "ALTER TABLE `queue_log` ADD `data4` VARCHAR(100) NOT NULL DEFAULT '';"},
           {"data5", "ALTER TABLE `queue_log` ADD `data5` VARCHAR(100) NOT NULL DEFAULT '';"},
       }},
  };
  return catalogue;
}

const Catalogue& indexesCatalogue() {
  static const Catalogue catalogue = {
      {"cdr",
       {
           {"calldate", "ALTER TABLE `cdr` ADD INDEX(calldate);"},
           {"clid", "ALTER TABLE `cdr` ADD INDEX(clid);"},
           {"src", "ALTER TABLE `cdr` ADD INDEX(src);"},
           {"dst", "ALTER TABLE `cdr` ADD INDEX(dst);"},
           {"dstchannel", "ALTER TABLE `cdr` ADD INDEX(dstchannel);"},
           {"uniqueid", "ALTER TABLE `cdr` ADD INDEX(uniqueid);"},
           {"accountcode", "ALTER TABLE `cdr` ADD INDEX(accountcode);"},
       }},
      {"cel",
       {
           {"eventtime", "ALTER TABLE `cel` ADD INDEX(eventtime);"},
           {"exten", "ALTER TABLE `cel` ADD INDEX(exten);"},
           {"eventtype", "ALTER TABLE `cel` ADD INDEX(eventtype);"},
           {"linkedid", "ALTER TABLE `cel` ADD INDEX(linkedid);"},
           {"uniqueid", "ALTER TABLE `cel` ADD INDEX(uniqueid);"},
       }},
      {"queue_log",
       {
           {"time", "ALTER TABLE `queue_log` ADD INDEX(time);"},
           {"callid", "ALTER TABLE `queue_log` ADD INDEX(callid);"},
           {"queuename", "ALTER TABLE `queue_log` ADD INDEX(queuename);"},
       }},
  };
  return catalogue;
}

Status readFieldName(db::RowSet& rows, std::string& name) {
  AsteriskTablesFields f;
  Status ok = rows.scan({&f.Field, &f.Type, &f.Null, &f.Key, &f.Default, &f.Extra});
  if (ok) name = f.Field;
  return ok;
}

}  // namespace

Catalogue catalogue(std::string_view what) {
  if (what == "fields") return fieldsCatalogue();
  if (what == "indexes") return indexesCatalogue();
  return {};
}

Result<std::string> readIndexColumnName(db::RowSet& rows) {
  AsteriskTablesIndexesNewMySQL n;
  std::vector<db::Dest> dests = {&n.Table,        &n.Non_unique, &n.Key_name,    &n.Seq_in_index,
                                 &n.Column_name,  &n.Collation,  &n.Cardinality, &n.Sub_part,
                                 &n.Packed,       &n.Null,       &n.Index_type,  &n.Comment,
                                 &n.Index_comment};
  // Newer servers add columns after Index_comment (MariaDB: Ignored; MySQL:
  // Visible, Expression); they are not read.
  std::vector<std::optional<std::string>> later;
  if (rows.columnCount() > dests.size()) later.resize(rows.columnCount() - dests.size());
  for (auto& value : later) dests.emplace_back(&value);
  Status ok = rows.scan(dests);
  if (ok) return n.Column_name;
  if (!db::isColumnCountError(ok.error())) return ok.error();

  AsteriskTablesIndexesOldMySQL o;
  ok = rows.scan({&o.Table, &o.Non_unique, &o.Key_name, &o.Seq_in_index, &o.Column_name,
                  &o.Collation, &o.Cardinality, &o.Sub_part, &o.Packed, &o.Null, &o.Index_type,
                  &o.Comment});
  if (!ok) return ok.error();
  return o.Column_name;
}

std::pair<Catalogue, bool> checkTableFieldsOrIndexes(db::Connection& db, std::string_view what) {
  Catalogue mustExist = catalogue(what);
  if (mustExist.empty()) return {Catalogue{}, false};
  const bool fields = what == "fields";
  const std::string astQuery = fields ? "DESCRIBE " : "SHOW INDEX FROM ";

  std::map<std::string, std::vector<std::string>> nowExists;
  for (const auto& [table, items] : mustExist) {
    auto rows = db.query(astQuery + table);
    if (!rows) console::failGeneral(rows.error());
    auto& names = nowExists[table];
    while (rows->next()) {
      std::string name;
      if (fields) {
        if (Status ok = readFieldName(*rows, name); !ok) console::failGeneral(ok.error());
      } else {
        auto column = readIndexColumnName(*rows);
        if (!column) console::failGeneral(column.error());
        name = column.value();
      }
      names.push_back(std::move(name));
    }
    // An error that ended the rows early is not reported: the names read count.
    rows->close();
  }

  bool createTriggerOrNot = false;
  for (auto& [table, items] : mustExist) {
    for (const auto& name : nowExists[table]) {
      items.erase(name);
      if (name == "recordingfile") createTriggerOrNot = true;
    }
  }
  std::erase_if(mustExist, [](const auto& entry) { return entry.second.empty(); });
  return {std::move(mustExist), createTriggerOrNot};
}

void createTableIndexesOrFields(const Catalogue& mustExist, db::Connection& db,
                                std::string_view what, console::Spinner& s) {
  const std::string_view message =
      what == "fields" ? "Создаю поле %s в таблице %s" : "Создаю индекс %s в таблице %s";
  for (const auto& [tblName, tblNameMap] : mustExist) {
    for (const auto& [item, statement] : tblNameMap) {
      console::printInfof(message, {item, tblName});
      s.start();
      if (Status ok = db.execute(statement); !ok) console::failGeneral(ok.error());
      s.stop();
    }
  }
  console::writeLine("");
}
