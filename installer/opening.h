// The opening of the run, which the check shares byte for byte: the run's log,
// the greeting with the backup warning, the questions before the database's,
// and the introduction to the database questions.
#pragma once

#include <string>

// Opens the run's log and writes its header: what was run, with which settings.
void startRunLog();

// The greeting and the backup warning; waits for Enter.
void greet();

// The local address of the default route; asked for when there is none.
std::string getOutboundIP();

// Asks for the customer's ZorvakID.
std::string askZorvakID();

// What the database questions are and how their defaults work.
void introduceDatabaseQuestions();
