#include "database/trigger_views.h"

#include <optional>
#include <string>
#include <vector>

#include "console/console.h"
#include "database/batch.h"

namespace {

// One row of "SHOW TRIGGERS"; only Trigger is used.
struct AsteriskTriggers {
  std::string Trigger, Event, Table, Statement, Timing, sql_mode, Definer, character_set_client,
      collation_connection, DatabaseCollation;
  std::optional<std::string> Created;
};

std::string quoteIdentifier(std::string_view name) {
  std::string quoted = "`";
  for (char c : name) {
    if (c == '`') quoted.push_back('`');
    quoted.push_back(c);
  }
  quoted.push_back('`');
  return quoted;
}

}  // namespace

const StatementBatch& filenameTrigger() {
  static const StatementBatch sqlCreateTrigger = {
      {" ",
       {"\n\t\t\t\t\tCREATE TRIGGER before_insert_cdr BEFORE INSERT ON cdr  FOR EACH ROW \n"
        "\t\t\t\t\tBEGIN \n"
        "\t\t\t\t\tSET NEW.filename=NEW.recordingfile; \n"
        "\t\t\t\t\tEND "}},
  };
  return sqlCreateTrigger;
}

const StatementBatch& filenameBackfill() {
  static const StatementBatch sqlUpdateFilename = {
      {" ", {"UPDATE cdr SET filename=recordingfile"}},
  };
  return sqlUpdateFilename;
}

StatementBatch customerViews(std::string_view fid) {
  const std::string id(fid);
  const std::string cdr = id + "_cdr";
  const std::string cel = id + "_cel";
  const std::string queueLog = id + "_queue_log";
  return {
      {cdr,
       {"CREATE OR REPLACE VIEW " + quoteIdentifier(cdr) +
        " AS SELECT `id`, `calldate`, `clid`, `realsrc` AS `src`, `realdst` AS `dst`, `dcontext`, "
        "`channel`, `dstchannel`, `lastapp`, `lastdata`, `duration`, `billsec`, `disposition`, "
        "`amaflags`, `accountcode`, `uniqueid`, `userfield`, `filename`, `comment_id`, "
        "`recordingfile` FROM `cdr`"}},
      {cel, {"CREATE OR REPLACE VIEW " + quoteIdentifier(cel) + " AS SELECT * FROM `cel`"}},
      {queueLog,
       {"CREATE OR REPLACE VIEW " + quoteIdentifier(queueLog) + " AS SELECT * FROM `queue_log`"}},
  };
}

void checkAndCreateFilenameTrigger(db::Connection& db, console::Spinner& s,
                                   bool createTriggerOrNot) {
  if (!createTriggerOrNot) return;
  auto triggers = db.query("SHOW TRIGGERS");
  if (!triggers) console::failGeneral(triggers.error());
  std::vector<std::string> nowExists;
  AsteriskTriggers field;
  while (triggers->next()) {
    Status ok = triggers->scan({&field.Trigger, &field.Event, &field.Table, &field.Statement,
                                &field.Timing, &field.Created, &field.sql_mode, &field.Definer,
                                &field.character_set_client, &field.collation_connection,
                                &field.DatabaseCollation});
    if (!ok) console::failGeneral(ok.error());
    nowExists.push_back(field.Trigger);
  }
  if (Status ok = triggers->err(); !ok) console::failGeneral(ok.error());
  triggers->close();

  int counter = 0;
  for (const auto& name : nowExists) {
    if (name == "before_insert_cdr") ++counter;
  }
  if (counter > 0) return;
  createOrInsertTables(db, filenameTrigger(), "Создаю триггер на filename... ", s);
  createOrInsertTables(db, filenameBackfill(), "Обновляю поле filename... ", s);
}

void createViews(db::Connection& db, std::string_view fid, console::Spinner& s) {
  createOrInsertTables(db, customerViews(fid), "Создаю view ", s);
}
