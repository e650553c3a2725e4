// The opening of the run, which the check shares byte for byte: the run's log,
// the greeting with the backup warning, the questions before the database's,
// and the introduction to the database questions; and what every flow that
// changes the host takes first: its working directory, and its connection.
#pragma once

#include <source_location>
#include <string>

#include "db/client.h"
#include "error.h"
#include "prompts.h"
#include "vendor_api/vendor_api.h"

struct Driven;

// Opens the run's log and writes its header: what was run, with which settings
// (and where the given answers came from).
void startRunLog(const Driven& driven);

// The greeting and the backup warning; waits for Enter.
void greet(const AnswerSource& source = {});

// The local address of the default route; asked for when there is none.
std::string getOutboundIP(const AnswerSource& source = {});

// Asks for the customer's ZorvakID.
std::string askZorvakID(const AnswerSource& source = {});

// What the database questions are and how their defaults work.
void introduceDatabaseQuestions();

// One installer at a time in this directory: another one's log and archive are
// there, so this one stops (the run's ending) before it writes anything, its
// log included.
void holdWorkDirectory();

// The connection to the database, pinged; the server's progress shown on the
// spinner's line where the terminal shows it in colour. A failure names the
// calling flow's step as its source.
Result<db::Connection> connectDatabase(
    const db::ConnectParams& config,
    std::source_location where = std::source_location::current());

// The customer's company and administrator records from the vendor; the run's
// ending, in the vendor's words, where the vendor has either not.
vendor::CustomerRecords customerRecords(std::string_view fid);
