// Reading the administrator's answers from standard input.
#pragma once

#include <string>
#include <string_view>

// The first word of the next line of standard input; the rest of that line is
// discarded. An empty or blank line, or the end of input, gives the empty text.
std::string readAnswer();

// Reads standard input up to the end of the line and uses nothing of it.
void waitForEnter();

// Like readAnswer, with the terminal's echo off while standard input is a
// terminal (restored afterwards, also when a signal ends the process at the
// prompt); a newline is written after it.
std::string readPassword();

// Writes the prompt, the default in square brackets and reads the answer; an
// empty answer gives the default.
std::string askWithDefault(std::string_view prompt, std::string_view defaultValue,
                           bool secret = false);
