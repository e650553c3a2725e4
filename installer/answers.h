// Named answers for a run that nobody types for (--answers FILE): one
// key=value a line, read into the record that the prompts fill, each value
// held to what its prompt would take; and the database password, which never
// stands in that file, from a file of its owner's alone or from standard input.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "error.h"
#include "prompts.h"

// The answers of the text of an answers file: `#` comments and blank lines
// ignored; the keys zorvak_id and db_user required, db_host, db_port,
// db_name, recordings, host_ip and product_version (the version pinned) optional (left empty: the prompt's default).
// Refused, with the line's number, when a key is missing, unknown or given
// twice, or a value is one that its prompt would not take as it stands.
Result<Answers> parseAnswers(std::string_view text);

// The answers file at `path`: a regular file, read whole, then parseAnswers.
// The refusal's text names the file.
Result<Answers> readAnswersFile(const std::string& path);

// The database password from the first line of the file at `path` (without
// its line end): a regular file of the user running the installer that
// neither its group nor others may read, write or run; refused otherwise.
Result<std::string> readPasswordFile(const std::string& path);

// The password from the first line of `in` (without its line end).
std::string readPasswordLine(std::FILE* in = stdin);
