// The console's one way to put bytes on a descriptor, shared by the messages and
// the run's log.
#pragma once

#include <string_view>

namespace console {

// Writes the whole text, continuing after short writes and interruptions. A
// failed write is given up silently: neither the terminal nor the log ends a run.
void writeAllIgnoringErrors(int fd, std::string_view text);

}  // namespace console
