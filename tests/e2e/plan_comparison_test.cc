// The demonstration's comparison of a run with the check's plan
// (scripts/compare-plan.py) on real runs, made as scripts/demo.sh makes it:
// the check, then the run, what the run's account sent as the server's general
// log holds it (hex, one statement a line), the reads of the steps as
// zorvak-step-reads prints them, then the comparison. It finds the run equal to
// the plan, and finds each real difference: a statement that the plan lacks, a
// plan that is not what was sent, a read of the run's missing from the list.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "e2e/installer_run.h"
#include "support/capture.h"
#include "support/test_db.h"

namespace e2e {
namespace {

using namespace support;

// What the comparison reads: the check's standard output, the statements the
// run sent, and the reads of the database steps, one a line.
struct Inputs {
  std::string checkOut;
  std::vector<std::string> sent;
  std::vector<std::string> reads;
};

// What the comparison printed, and its exit status.
struct Outcome {
  std::string out;
  int exitStatus = -1;
};

std::string hexOf(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string hex;
  for (unsigned char byte : bytes) {
    hex += kDigits[byte >> 4];
    hex += kDigits[byte & 0xF];
  }
  return hex;
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream file(path, std::ios::binary);
  file << text;
  ASSERT_TRUE(file.flush()) << path;
}

// scripts/compare-plan.py over `inputs`, written to files as the demonstration writes them.
Outcome compare(const Inputs& inputs) {
  TempDir files;
  std::string hex;
  for (const std::string& statement : inputs.sent) hex += hexOf(statement) + "\n";
  std::string reads;
  for (const std::string& read : inputs.reads) reads += read + "\n";
  writeFile(files.path() + "/check.out", inputs.checkOut);
  writeFile(files.path() + "/run-statements.hex", hex);
  writeFile(files.path() + "/step-reads", reads);
  const Captured compared =
      runProgram({.argv = {"/usr/bin/python3", ZORVAK_COMPARE_PLAN, files.path() + "/check.out",
                           files.path() + "/run-statements.hex", files.path() + "/step-reads"},
                  .env = {"PATH=/usr/bin:/bin", "LANG=C.UTF-8"}});
  EXPECT_EQ(compared.err, "");
  return {compared.out, compared.exitStatus};
}

// The first `count` characters of UTF-8 text, as the comparison shows a statement.
std::string firstCharacters(const std::string& text, std::size_t count) {
  std::size_t at = 0;
  for (std::size_t n = 0; n < count && at < text.size(); ++n) {
    do {
      ++at;
    } while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80);
  }
  return text.substr(0, at);
}

std::string differs(std::size_t planned, std::size_t sent, const std::string& plannedText,
                    const std::string& sentText) {
  return "The run differs from the check's plan at statement " + std::to_string(planned) +
         " of the plan, the run's statement " + std::to_string(sent) +
         ":\n  planned: " + firstCharacters(plannedText, 200) +
         "\n  sent:    " + firstCharacters(sentText, 200) + "\n";
}

// The run as it went: its statements, and the numbers (from 1) of those that
// change the database, each the plan's next statement.
struct RunSent {
  std::vector<std::string> sent;
  std::vector<std::size_t> changes;
  std::size_t reads = 0;
};

const std::string kView = "CREATE OR REPLACE VIEW `F12345_cel` AS SELECT * FROM `cel`";
const std::string kSetting = "SET SESSION sql_mode = ''";
const std::string kForeignRead = "SELECT @@version";

// A change of the comparison's inputs, and what the comparison must then print.
struct Comparison {
  const char* name;
  std::function<void(Inputs&, const RunSent&)> alter;
  int exitStatus;
  std::function<std::string(const RunSent&)> expected;
};

const std::vector<Comparison>& comparisons() {
  static const std::vector<Comparison> table = {
      {"asSent", [](Inputs&, const RunSent&) {}, 0,
       [](const RunSent& run) {
         return "The run sent exactly the " + std::to_string(run.changes.size()) +
                " statements of the check's plan, in its order; besides them only the " +
                std::to_string(run.reads) + " reads of the database steps.\n";
       }},
      // A setting sent before the first change.
      {"settingInjected",
       [](Inputs& inputs, const RunSent& run) {
         inputs.sent.insert(inputs.sent.begin() + (run.changes[0] - 1), kSetting);
       },
       1,
       [](const RunSent& run) {
         return differs(1, run.changes[0], run.sent[run.changes[0] - 1], kSetting);
       }},
      // A read that no database step makes, after the first change.
      {"foreignReadInjected",
       [](Inputs& inputs, const RunSent& run) {
         inputs.sent.insert(inputs.sent.begin() + run.changes[0], kForeignRead);
       },
       1,
       [](const RunSent& run) {
         return differs(2, run.changes[0] + 1, run.sent[run.changes[1] - 1], kForeignRead);
       }},
      // The plan names another table in a view than the run sent.
      {"planAltered",
       [](Inputs& inputs, const RunSent&) {
         const std::size_t at = inputs.checkOut.find(kView);
         ASSERT_NE(at, std::string::npos) << inputs.checkOut;
         inputs.checkOut.replace(at + kView.size() - 5, 5, "`cdr`");
       },
       1,
       [](const RunSent& run) {
         std::size_t change = 0;
         while (change < run.changes.size() && run.sent[run.changes[change] - 1] != kView) {
           ++change;
         }
         EXPECT_LT(change, run.changes.size());
         std::string altered = kView;
         altered.replace(altered.size() - 5, 5, "`cdr`");
         return differs(change + 1, run.changes[change], altered, kView);
       }},
      // The list without the run's first read, as the comparison once had it.
      {"firstReadNotListed",
       [](Inputs& inputs, const RunSent&) { inputs.reads.erase(inputs.reads.begin()); }, 1,
       [](const RunSent& run) { return differs(1, 1, run.sent[run.changes[0] - 1], run.sent[0]); }},
  };
  return table;
}

struct Scenario {
  const char* name;
  std::vector<std::string> setUp;  // after the Asterisk tables and a call record
  std::string read;                // a read that the run sends here
};

void PrintTo(const Scenario& each, std::ostream* out) { *out << each.name; }

class CheckedRunAgainstPlan : public UsualCustomerRun,
                              public ::testing::WithParamInterface<Scenario> {};

TEST_P(CheckedRunAgainstPlan, ComparisonFindsEveryDifferenceAndNoOther) {
  ScratchDatabase scratch;
  scratch.execFixture("asterisk_cdr.sql");
  scratch.exec(
      "INSERT INTO cdr (calldate, src, dst, recordingfile) VALUES "
      "('2024-05-01 10:00:00', '101', '202', 'a.wav')");
  scratch.execAll(GetParam().setUp);
  TestAccount account({"ALL PRIVILEGES ON " + quoteIdentifier(scratch.name()) + ".*"});
  startGeneralLog();
  Answers answers;
  const db::ConnectParams params = account.params(scratch.name());
  answers.port = params.port;
  answers.dbname = params.dbname;
  answers.user = params.user;
  answers.password = params.password;
  answers.recordings = "/srv/записи";

  const Captured checked = runInstaller({.input = answers.text(),
                                         .workDir = work_.path(),
                                         .dockerArgsFile = argsFile_,
                                         .arguments = {"--check"}});
  ASSERT_EQ(checked.exitStatus, 0) << escaped(checked.out) << escaped(checked.err);
  const std::size_t checkStatements = loggedStatements(account.user()).size();
  const Captured ran =
      runInstaller({.input = answers.text(), .workDir = work_.path(), .dockerArgsFile = argsFile_});
  ASSERT_EQ(ran.exitStatus, 0) << escaped(ran.out) << escaped(ran.err);
  const std::vector<std::string> logged = loggedStatements(account.user());

  RunSent run;
  run.sent.assign(logged.begin() + static_cast<std::ptrdiff_t>(checkStatements), logged.end());
  for (std::size_t number = 1; number <= run.sent.size(); ++number) {
    if (isRead(run.sent[number - 1])) {
      ++run.reads;
    } else {
      run.changes.push_back(number);
    }
  }
  // Each comparison needs a read before the first change and a second change.
  ASSERT_GE(run.changes.size(), 2u);
  ASSERT_GT(run.changes[0], 1u);
  EXPECT_NE(std::find(run.sent.begin(), run.sent.end(), GetParam().read), run.sent.end());

  const Captured listed = runProgram({.argv = {ZORVAK_STEP_READS}, .env = {}});
  ASSERT_EQ(listed.exitStatus, 0) << listed.err;
  std::vector<std::string> reads;
  for (std::size_t at = 0; at < listed.out.size();) {
    const std::size_t end = listed.out.find('\n', at);
    ASSERT_NE(end, std::string::npos) << escaped(listed.out);
    reads.push_back(listed.out.substr(at, end - at));
    at = end + 1;
  }

  for (const Comparison& comparison : comparisons()) {
    SCOPED_TRACE(comparison.name);
    Inputs inputs{.checkOut = checked.out, .sent = run.sent, .reads = reads};
    comparison.alter(inputs, run);
    const Outcome outcome = compare(inputs);
    EXPECT_EQ(outcome.out, comparison.expected(run));
    EXPECT_EQ(outcome.exitStatus, comparison.exitStatus);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Databases, CheckedRunAgainstPlan,
    ::testing::Values(
        // The demonstration's: the Asterisk tables as a PBX has them.
        Scenario{.name = "asterisk", .setUp = {}, .read = "SHOW TABLES LIKE 'zorvak\\_%'"},
        // After an --online that finished: the run reads the table of rebuilds too.
        Scenario{.name = "afterFinishedOnline",
                 .setUp = {"CREATE TABLE zorvak_online_rebuilds (table_name VARCHAR(64) PRIMARY "
                           "KEY, stage VARCHAR(16), fills_filename TINYINT, trigger_timing "
                           "VARCHAR(6), trigger_event VARCHAR(6), trigger_body LONGTEXT, "
                           "first_new_id BIGINT, numbered TINYINT, kept_rows BIGINT, kept_top_id "
                           "BIGINT, copied_rows BIGINT, copied_to BIGINT, mid_rows BIGINT, "
                           "mid_top_id BIGINT, moved_rows BIGINT, moved_to BIGINT, fill_top_id "
                           "BIGINT, filled_to BIGINT)",
                           "INSERT INTO zorvak_online_rebuilds (table_name, stage) VALUES "
                           "('queue_log', 'finished')"},
                 .read = "SHOW TABLES LIKE 'zorvak_online_rebuilds'"}),
    [](const ::testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace e2e
