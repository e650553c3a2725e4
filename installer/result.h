// The result document (--result FILE) that a program driving the installer
// reads instead of its console: what was run, how it ended (a status made for
// programs), the check's findings each under a stable code, the check's plan
// or the run's steps, the log's path and the times. JSON, schema_version 1
// (docs/result-schema.json). Written once at the end, whole or not at all
// (console/final_file.h): at the normal end, on a failure (console::setEnding),
// on an ending signal (bytes prepared after every change) and on a refusal.
// It never holds the database password: no answer goes into it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace result {

inline constexpr int kSchemaVersion = 1;

enum class Level { stop, note, ok };

// Starts the document for a run ("run"), a check ("check"), an upgrade
// ("upgrade") or a rollback ("rollback") when the command line names its file; false when the file's directory cannot be opened.
// Without a call every function below does nothing.
bool begin(const std::string& path, std::string_view mode, bool online);
bool requested();

// The version the vendor named.
void productVersion(std::string_view version);
// For an upgrade, its check and a rollback: the version in service when it
// began (the member "installed_version").
void installedVersion(std::string_view version);
// One finding of the check (or the run's ending), with its stable code.
void finding(std::string_view code, Level level, std::string_view text,
             std::string_view advice = {});
// The check's plan: the statements as the run would send them, and the docker
// commands' arguments.
void planStatement(std::string_view statement);
void planDocker(std::vector<std::string> arguments);
// The check's estimate of the run's length in seconds (the member
// "estimated_seconds"): for a program that bounds the run's time.
void estimatedSeconds(std::uint64_t seconds);
// The run's step that begins now; the one before it is done.
void step(std::string_view name);
// The check's verdict: nothing_to_do, would_change or blocked.
void checkStatus(std::string_view status);
// What a check checks when it is not the run: "upgrade" (the member "checks").
void checks(std::string_view operation);
// How a run, an upgrade or a rollback ends when it is not the exit status's
// usual changed or failed: blocked, nothing_to_do, rolled_back.
void endStatus(std::string_view status);

// Writes the document for the end with this exit status (the run's, the
// upgrade's or the rollback's status: as endStatus set it, else changed for 0,
// failed otherwise; a check's as checkStatus set it, failed for
// a refusal) and returns the exit status.
int finish(int exitStatus);
// The same for a refusal before anything was done (status 2), with its text.
int refuse(std::string_view code, std::string_view text);

}  // namespace result
