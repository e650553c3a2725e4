// The filename trigger on cdr and the customer's three views.
#pragma once

#include <string_view>

#include "database/batch.h"
#include "database/statement.h"
#include "database/target.h"
#include "error.h"

namespace database {

// The trigger that copies recordingfile into filename on new cdr rows.
const Statement& filenameTrigger();
// The one-time copy of recordingfile into filename for the rows already there.
const Statement& filenameBackfill();
// The customer's three views, keyed by view name: fid followed by "_cdr", "_cel"
// and "_queue_log", each quoted as an identifier in its statement.
StatementBatch customerViews(std::string_view fid);

// The read that lists the database's triggers.
inline constexpr std::string_view kTriggerListing = "SHOW TRIGGERS";

// Creates the trigger and back-fills filename when recordingfile was there
// before the run and no trigger named before_insert_cdr exists yet (kTriggerListing).
Status createFilenameTrigger(Target& target, bool recordingfileBefore);
// Creates (or replaces) the customer's three views.
Status createCustomerViews(Target& target, std::string_view fid);

}  // namespace database
