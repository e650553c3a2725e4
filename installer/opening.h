// The opening of the run, which the check shares byte for byte: the run's log,
// the greeting with the backup warning, the questions before the database's,
// and the introduction to the database questions.
#pragma once

#include <string>

#include "prompts.h"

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
