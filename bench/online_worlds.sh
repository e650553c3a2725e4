#!/usr/bin/env bash
# Every world of --online's world test (OnlineWorld in database_test): the trigger
# the table has x the binary log x where the first run stops x what happens before
# the next run, each lived to its invariant. CI runs a sample chosen by a seed; this
# runs them all (1,384 worlds, about 40 minutes on this machine), or the worlds
# whose name holds FILTER ("first=paused@swapping"), and prints the failed ones
# and the counts.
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
: "${ZORVAK_TEST_DB_PORT:?the port of the test server}"

filter=${1:-}
log=$build/online_worlds.log
ZORVAK_WORLDS=all ZORVAK_WORLD_FILTER=$filter "$test" --gtest_filter='OnlineWorld.*' >"$log" 2>&1 || true
grep -E '^(FAILED world|worlds explored)' "$log" || true
echo "log: $log"
