// The installer's own texts as they reach the terminal, and the normalisations
// that make captured output comparable byte for byte: one way to build an
// expected transcript, for the subsystems' tests and the end-to-end runs alike.
#pragma once

#include <string>
#include <string_view>

namespace support {

// printInfo of a text: "\x1b[96m", the text, "\x1b[39m" three times, "\n".
std::string info(std::string_view text);
// printWarning / printError of a text from `source` ("container/docker.cc"),
// with the header as normalised() leaves it.
std::string warning(std::string_view text, std::string_view source);
std::string error(std::string_view text, std::string_view source);
std::string yellow(std::string_view text);
std::string red(std::string_view text);

// The general failure message in red through printWarning or printError from
// `source`, and in yellow as a plain line (a statement that failed).
std::string generalFailureWarning(std::string_view source);
std::string generalFailureError(std::string_view source);
std::string generalFailureLine();

// The spinner's erase, "\r\x1b[K".
inline constexpr std::string_view kSpinnerErase = "\r\x1b[K";

// The spinner's frames ("\r", a glyph, a blank, with or without colour) removed
// and each run of erases made one, so a statement that ran between start and
// stop leaves exactly one "\r\x1b[K" however many frames were drawn.
std::string withoutSpinnerFrames(std::string_view out);
// Every spinner trace removed, erases included: for failure paths, where frames
// may come before or after the failure lines.
std::string withoutSpinnerTraces(std::string_view out);
// Each message header's date, time and line number replaced
// ("<time> installer/flow.cc:<line>").
std::string withoutHeaderTimes(std::string_view out);
// Headers normalised and spinner frames removed.
std::string normalised(std::string_view out);
// Headers normalised and every spinner trace removed.
std::string withoutSpinner(std::string_view out);
// Standard error with the date and time of each log line replaced by "<time> ".
std::string normalisedLog(std::string_view err);

// Where two transcripts first differ, with some context, for failure messages.
std::string firstDifference(const std::string& actual, const std::string& expected);

// A failure line of a check, un-normalised: printWarning of the general failure
// message in red from `sourceFile`, the header's time and line matched loosely.
// Empty when it matches, else what differs.
std::string mismatchRedFailureLine(std::string_view line, std::string_view sourceFile);
// A fatal line: true when `err` is one time-stamped line holding `text`.
bool isFatalLine(std::string_view err, std::string_view text);

// Texts of the run.
extern const std::string kGreeting;  // the greeting and the backup warning
extern const std::string kIdPrompt;
extern const std::string kDatabaseIntro;
std::string databasePrompts(std::string_view localIP);  // the five prompts, password newline
extern const std::string kDockerMissing;                // the warning of a host without docker

}  // namespace support
