// Reading the administrator's answers from standard input.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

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
