/*
 * Keeps the filename column of cdr filled from recordingfile, and gives a customer views of the
 * telephony tables under names of their own. The trigger step looks through the server's triggers
 * first and, if its own is absent, creates it and then updates the rows already there. The views
 * go through the common batch runner. Both steps work on a Target, so they either execute or write
 * into a plan.
 */
#include "database/trigger_views.h"

#include <string>

#include "console/console.h"
#include "database/identifier.h"
#include "database/listing.h"

namespace database {

namespace {

// "SHOW TRIGGERS": Trigger, Event, Table, Statement, Timing, Created (may be
// NULL), sql_mode, Definer, character_set_client, collation_connection,
// Database Collation; the step reads the trigger's name.
constexpr RowLayout kTriggerRow = {
    .columns = 11, .laterColumnsUnread = false, .name = 0, .nullable = nullableColumns({5})};

// Both statements are shown as a batch entry whose display name is one blank.
constexpr std::string_view kNoDisplayName = " ";

}  // namespace

// Reads recordingfile, a column that the CREATE statement of cdr does not have;
// createFilenameTrigger therefore goes ahead only when told that the column was there.
const Statement& filenameTrigger() {
  static const Statement trigger = {
      "\n\t\t\t\t\tCREATE TRIGGER before_insert_cdr BEFORE INSERT ON cdr  FOR EACH ROW \n"
      "\t\t\t\t\tBEGIN \n"
      "\t\t\t\t\tSET NEW.filename=NEW.recordingfile; \n"
      "\t\t\t\t\tEND "};
  return trigger;
}

// There is no WHERE, so filename is overwritten in every row, including those that already have a
// value.
const Statement& filenameBackfill() {
  static const Statement backfill = {"UPDATE cdr SET filename=recordingfile"};
  return backfill;
}

// For fid "346" the names are 346_cdr, 346_cel and 346_queue_log. The server expands SELECT * when
// a view is created, so columns added to cel or queue_log later appear only after the view is
// created again.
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

Status createFilenameTrigger(Target& target, bool recordingfileBefore) {
  if (!recordingfileBefore) return {};
  auto triggers = target.db().query(kTriggerListing);
  if (!triggers) return stepFailed(triggers.error());
  bool exists = false;
  // Reads on after a match, so that err() below speaks for the whole listing.
  while (triggers->next()) {
    auto name = readName(*triggers, kTriggerRow);
    if (!name) return stepFailed(name.error());
    // Only the name counts, not the trigger's table or body.
    if (name.value() == "before_insert_cdr") exists = true;
  }
  if (Status ok = triggers->err(); !ok) return stepFailed(ok.error());
  if (exists) return {};
  // The trigger comes before the back-fill so that a row inserted between the two is covered; in
  // the opposite order it would keep an unfilled filename. If the trigger cannot be created, the
  // back-fill is not run.
  Status made = runAnnounced(target, Change::trigger, "cdr",
                             entryLine("Создаю триггер на filename... ", kNoDisplayName),
                             filenameTrigger(), Announce::batchEntry);
  if (!made) return made;
  return runAnnounced(target, Change::backfill, "cdr",
                      entryLine("Обновляю поле filename... ", kNoDisplayName), filenameBackfill(),
                      Announce::batchEntry);
}

Status createCustomerViews(Target& target, std::string_view fid) {
  return runBatch(target, customerViews(fid), "Создаю view ", Change::view);
}

}  // namespace database
