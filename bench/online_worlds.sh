#!/usr/bin/env bash
# Every world of --online's world test (OnlineWorld in database_test): the trigger
# the table has x the binary log x where the first run stops x what happens before
# the next run, each lived to its invariant. CI runs a sample chosen by a seed; this
# runs them all (about 1,400 worlds, two seconds each on this machine), or the
# worlds whose name holds FILTER, and prints the failed ones and the counts.
#   bench/online_worlds.sh [FILTER]
# Environment: BENCH_BUILD=build/test (a test build: scripts/configure-test-build.sh)
#   ZORVAK_TEST_DB_HOST, ZORVAK_TEST_DB_PORT, ZORVAK_TEST_DB_USER, ZORVAK_TEST_DB_PASSWORD:
#   the test server that the plain runs the worlds compare with use
#   (scripts/test-mariadb.sh start DIR PORT).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BENCH_BUILD:-$root/build/test}
test=$build/installer/database/database_test
[ -x "$test" ] || { echo "no $test: build the tests first" >&2; exit 1; }
: "${ZORVAK_TEST_DB_PORT:?the test server's port}"

filter=${1:-}
log=$build/online_worlds.log
if [ -z "$filter" ]; then
  ZORVAK_WORLDS=all "$test" --gtest_filter='OnlineWorld.*' >"$log" 2>&1 || true
else
  # The worlds whose name holds FILTER, one process each, named as the test names them.
  : >"$log"
  ZORVAK_WORLDS=all ZORVAK_WORLD_LIST=1 "$test" --gtest_filter='OnlineWorld.*' 2>/dev/null |
    sed -n 's/^world: //p' | grep -F -- "$filter" | while IFS= read -r world; do
      ZORVAK_WORLD=$world "$test" --gtest_filter='OnlineWorld.*' >>"$log" 2>&1 || true
    done
fi
grep -E '^(FAILED world|worlds explored)' "$log" || true
echo "log: $log"
