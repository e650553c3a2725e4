// Reading the administrator's answers from standard input, and the questions
// of the run that take a default.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "db/client.h"
#include "error.h"

// The first word of the next line of standard input (or of `in`); the rest of
// that line is discarded. An empty or blank line, or the end of input, gives the
// empty text.
std::string readAnswer(std::FILE* in = stdin);

// Reads standard input up to the end of the line and uses nothing of it.
void waitForEnter();

// Writes the prompt and reads like readAnswer, with the terminal's echo off
// while standard input is a terminal: switched off before the prompt appears,
// restored afterwards, also when a signal ends the process at the prompt; a
// newline is written after the answer.
std::string readPassword(std::string_view prompt = "");

// Writes the prompt, the default in square brackets and reads the answer; an
// empty answer gives the default.
std::string askWithDefault(std::string_view prompt, std::string_view defaultValue,
                           bool secret = false);

// The five connection questions in their order, each with its default (the
// host's is localIP); the answers go to the client as they are.
db::ConnectParams initParams(const std::string& localIP);

// The default recordings directory, where Asterisk keeps its recordings.
inline constexpr std::string_view kDefaultRecordings = "/var/spool/asterisk/monitor";

// The host directory that the container mounts, from the answer to the
// recordings question: the default unless the answer is longer than 2 bytes;
// a relative answer is taken against workingDirectory.
std::string recordingsPath(std::string_view answer, const std::filesystem::path& workingDirectory);

// Asks for the recordings directory and returns recordingsPath of the answer
// against the installer's working directory; fails when a relative answer
// meets a working directory that cannot be named.
Result<std::string> askRecordingsPath();
