/*
 * Collects the run's result in one file-level optional and writes it at the first ending that
 * reaches it. begin fills the optional and hooks the failure and signal endings; before that, and
 * after write has reset it, the setters return at once. A setter that alters what the document
 * shows also renders a failed ending anew through changed, because a signal handler cannot build
 * JSON and needs its bytes ready. finish, refuse and onEnding all lead to write, so a second
 * ending finds nothing left to write.
 */
#include "result.h"

#include <ctime>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>

#include "console/console.h"
#include "console/final_file.h"
#include "console/run_log.h"
#include "settings.h"

namespace result {
namespace {

using Json = nlohmann::ordered_json;

// done stays false until the next step begins or finish gets exit status 0, so the last entry
// shows where a run broke off.
struct Step {
  std::string name;
  bool done = false;
};

// Optionals are empty until set: productVersion is then written as null, while installedVersion
// and estimatedSeconds are left out. checkStatus starts as would_change, which a finished check
// reports if it set no verdict.
struct Document {
  std::string mode;
  bool online = false;
  std::optional<std::string> productVersion;
  std::optional<std::string> installedVersion;
  Json findings = Json::array();
  Json statements = Json::array();
  Json docker = Json::array();
  bool planned = false;
  std::optional<std::uint64_t> estimatedSeconds;
  std::vector<Step> steps;
  std::string checkStatus = "would_change";
  std::string checks;
  std::optional<std::string> endStatus;
  std::string log;
  std::string started;
};
std::optional<Document> document;

// "2026-12-16T11:29:22+03:00": the local time with its offset.
std::string isoNow() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &local);
  // The sign is taken off before the divisions and printed by itself: -12600 seconds becomes
  // 12600, then 12600 / 3600 = 3 hours and 12600 / 60 % 60 = 30 minutes, giving "-03:30".
  const long offset = local.tm_gmtoff < 0 ? -local.tm_gmtoff : local.tm_gmtoff;
  char zone[8];
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", local.tm_gmtoff < 0 ? '-' : '+',
                offset / 3600 % 100, offset / 60 % 60);
  return std::string(text) + zone;
}

const char* levelName(Level level) {
  switch (level) {
    case Level::stop:
      return "stop";
    case Level::note:
      return "note";
    case Level::ok:
      return "ok";
  }
  return "stop";
}

// The document for an end with `status` and `exitStatus`; a step still under
// way then is the one that failed. `finished`, `exit` and `signal` are the
// values of those members as they stand (for a signal, markers).
Json documentFor(const Document& d, std::string_view status, const Json& exit,
                 const Json& finished, const Json& signal) {
  // ordered_json keeps the members as inserted. prepareForSignal searches forwards for finished,
  // exit_status and signal, so these three must stay in that order.
  Json j;
  j["schema_version"] = kSchemaVersion;
  j["version"] = settings::installerVersion;
  j["mode"] = d.mode;
  j["online"] = d.online;
  if (!d.checks.empty()) j["checks"] = d.checks;
  j["status"] = status;
  j["product_version"] = d.productVersion ? Json(*d.productVersion) : Json(nullptr);
  if (d.installedVersion) j["installed_version"] = *d.installedVersion;
  j["findings"] = d.findings;
  // A check that ended before its first planStatement or planDocker gets null here, not a plan
  // with two empty lists.
  if (d.mode == "check" && d.planned) {
    j["plan"] = {{"statements", d.statements}, {"docker", d.docker}};
  } else {
    j["plan"] = nullptr;
  }
  if (d.mode == "check" && d.estimatedSeconds) j["estimated_seconds"] = *d.estimatedSeconds;
  if (d.mode != "check") {
    Json steps = Json::array();
    for (const Step& each : d.steps) {
      steps.push_back({{"step", each.name}, {"status", each.done ? "done" : "failed"}});
    }
    j["steps"] = steps;
  } else {
    j["steps"] = nullptr;
  }
  j["log"] = d.log;
  j["started"] = d.started;
  j["finished"] = finished;
  j["exit_status"] = exit;
  j["signal"] = signal;
  return j;
}

std::string text(const Json& j) {
  // Text that is not UTF-8 (a vendor's value, a server's message) is replaced,
  // never a reason to leave the document unwritten.
  return j.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

// What an ending signal writes: the document of a failed end, cut where the
// signal's moment, exit status and name go.
void prepareForSignal() {
  const Document& d = *document;
  const std::string status = "failed";
  const std::string bytes =
      text(documentFor(d, status, "@@exit_status@@", "@@finished@@", "@@signal@@"));
  std::vector<std::string> pieces;
  size_t from = 0;
  // Each marker's value token, quotes included where the value is a number.
  const struct {
    std::string token;
    bool keepQuotes;
  } holes[] = {{"\"@@finished@@\"", true}, {"\"@@exit_status@@\"", false}, {"\"@@signal@@\"", true}};
  // The bytes are cut around each token. Where the quotes are kept they stay in the neighbouring
  // pieces and the value goes between them; the exit status loses both and becomes a bare number.
  // Three holes give four pieces. A token not found returns before prepare, so what was prepared
  // earlier is not replaced.
  for (const auto& hole : holes) {
    const size_t at = bytes.find(hole.token, from);
    if (at == std::string::npos) return;
    pieces.push_back(bytes.substr(from, at - from) + (hole.keepQuotes ? "\"" : ""));
    from = at + hole.token.size() - (hole.keepQuotes ? 1 : 0);
  }
  pieces.push_back(bytes.substr(from));
  console::final_file::prepare(std::move(pieces));
}

void changed() {
  if (document) prepareForSignal();
}

void write(std::string_view status, int exitStatus) {
  if (!document) return;
  const std::string bytes =
      text(documentFor(*document, status, exitStatus, isoNow(), nullptr));
  Status written = console::final_file::write(bytes);
  // A failed write is logged and leaves the exit status as it is.
  if (!written) console::run_log::write("result", "not written: " + written.error().text);
  document.reset();
}

void onSignal(int signo) { console::final_file::writePrepared(signo); }

// The run's end through a failure: its text is the failure's finding.
void onEnding(int status, std::string_view text) {
  if (!document) return;
  // A refusal (status 2) has said why in a finding of its own already.
  if (status != 2) {
    finding(document->mode == "check" ? "check_failed" : "run_failed", Level::stop, text);
  }
  // checkStatus is not consulted: a check cut short by a failure would otherwise report its
  // initial would_change.
  write(document->endStatus.value_or("failed"), status);
}

}  // namespace

bool begin(const std::string& path, std::string_view mode, bool online) {
  // The target is tried first: on false there is no document and no ending is hooked.
  if (Status target = console::final_file::target(path); !target) return false;
  Document d;
  d.mode = mode;
  d.online = online;
  std::error_code error;
  // If the working directory cannot be read, current_path gives an empty path and the member holds
  // the bare file name.
  d.log = (std::filesystem::current_path(error) / console::run_log::kFileName).string();
  d.started = isoNow();
  document = std::move(d);
  console::setEnding(onEnding);
  console::run_log::setSignalEnding(onSignal);
  changed();
  return true;
}

bool requested() { return document.has_value(); }

void productVersion(std::string_view version) {
  if (!document) return;
  document->productVersion = std::string(version);
  changed();
}

void installedVersion(std::string_view version) {
  if (!document) return;
  document->installedVersion = std::string(version);
  changed();
}

void finding(std::string_view code, Level level, std::string_view text, std::string_view advice) {
  if (!document) return;
  Json each = {{"code", code},
               {"level", levelName(level)},
               {"text", console::run_log::withoutColour(text)}};
  if (!advice.empty()) each["advice"] = advice;
  document->findings.push_back(std::move(each));
  changed();
}

void planStatement(std::string_view statement) {
  if (!document) return;
  document->planned = true;
  document->statements.push_back(statement);
  changed();
}

void planDocker(std::vector<std::string> arguments) {
  if (!document) return;
  document->planned = true;
  document->docker.push_back(std::move(arguments));
  changed();
}

void estimatedSeconds(std::uint64_t seconds) {
  if (!document) return;
  document->estimatedSeconds = seconds;
  changed();
}

void step(std::string_view name) {
  if (!document) return;
  if (!document->steps.empty()) document->steps.back().done = true;
  document->steps.push_back({std::string(name)});
  changed();
}

void checkStatus(std::string_view status) {
  if (!document) return;
  // No call of changed: the document prepared for a signal has the status "failed" and does not
  // contain this value.
  document->checkStatus = status;
}

void checks(std::string_view operation) {
  if (!document) return;
  document->checks = operation;
  changed();
}

void endStatus(std::string_view status) {
  if (!document) return;
  document->endStatus = std::string(status);
  changed();
}

int finish(int exitStatus) {
  if (!document) return exitStatus;
  if (document->mode != "check") {
    // The last step has no successor to mark it done, so exit status 0 does. With another status
    // it stays open: an upgrade blocked during installed_version ends with 1, and that step is
    // written as failed.
    if (exitStatus == 0 && !document->steps.empty()) document->steps.back().done = true;
    write(document->endStatus.value_or(exitStatus == 0 ? "changed" : "failed"), exitStatus);
  } else {
    write(document->checkStatus, exitStatus);
  }
  return exitStatus;
}

// Returns 2 with or without a document. write empties the document, so an ending that follows adds
// no second finding.
int refuse(std::string_view code, std::string_view text) {
  if (!document) return 2;
  finding(code, Level::stop, text);
  write("failed", 2);
  return 2;
}

}  // namespace result
