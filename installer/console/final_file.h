// A file that the run leaves at its end, written whole or not at all: into a
// new temporary file of the installer's own in the same directory, synced, and
// renamed over the name, mode 0600. A name that another user planted in a
// shared directory (a link, a file of theirs) is replaced, never written
// through. The same write can be made from a signal handler, with bytes
// prepared beforehand, so that a run ended by a signal still leaves the file.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace console::final_file {

// Where the file goes: its directory is opened now and kept, so that the
// writes below need no name resolution but the file's own.
Status target(const std::string& path);
bool targeted();

// Writes `bytes` under the name now.
Status write(std::string_view bytes);

// What an ending signal writes: the pieces joined, in this order, by the
// moment the signal came ("2026-12-16T11:29:22+03:00"), the exit status the
// shell sees (128 + the signal's number) and the signal's name ("SIGTERM").
// Each call replaces the bytes before; the older ones stay allocated (a
// signal on another thread may be reading them) until the process ends.
void prepare(std::vector<std::string> pieces);

// For a signal handler: writes the prepared bytes, when there are any, as
// write does. Async-signal-safe: no allocation, no lock.
void writePrepared(int signo);

// The local time's stamp of a moment for a signal handler, by arithmetic alone:
// "2026-12-16T11:29:22+03:00", 25 bytes into text.
void signalSafeIsoStamp(char* text, long long seconds, long utcOffset);

}  // namespace console::final_file
