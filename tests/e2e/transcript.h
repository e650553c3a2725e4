// The installer's own texts as they reach the terminal, for comparing whole
// transcripts of end-to-end runs byte for byte.
#pragma once

#include <string>
#include <string_view>

namespace e2e {

// printInfo of a text.
std::string info(std::string_view text);
// printWarning / printError of a text, with the header normalised as by normalised().
std::string warning(std::string_view text, std::string_view source);
std::string error(std::string_view text, std::string_view source);
std::string yellow(std::string_view text);
std::string red(std::string_view text);

// Standard output with each header's date, time and line number replaced
// ("<time> installer/flow.cc:<line>") and the spinner's frames removed (each
// statement run between start and stop leaves one "\r\x1b[K").
std::string normalised(std::string_view out);
// The same with every spinner trace removed, erases included: for the parts of a
// run where frames may fall before or after other output (failure paths, docker).
std::string withoutSpinner(std::string_view out);

// Where two transcripts first differ, with some context, for failure messages.
std::string firstDifference(const std::string& actual, const std::string& expected);

// Standard error with the date and time of each log line replaced by "<time> ".
std::string normalisedLog(std::string_view err);

// Texts of the run.
extern const std::string kGreeting;        // the greeting and the backup warning
extern const std::string kIdPrompt;
extern const std::string kDatabaseIntro;
std::string databasePrompts(std::string_view localIP);  // the five prompts, password newline
extern const std::string kDockerMissing;   // the warning of a host without docker

}  // namespace e2e
