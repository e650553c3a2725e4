#!/usr/bin/env bash
# The suite on a later day: Debian's faketime moves the clock 15 years ahead
# (past 2038, where a 32-bit time_t ends) for
#   - scripts/make-test-ca.sh on copies of the build's test authority: a set
#     that stays valid through its horizon is kept as it is, one that expired,
#     expires within the horizon or is not yet valid is made anew;
#   - the built installer, whose log then carries the moved date;
#   - every test of each GoogleTest PROGRAM, each in a process
#     of its own as CTest runs them: the test programs, the stand-in service and
#     the installers they start. The MariaDB servers keep the real clock (Debian
#     12's refuses to start past 2038; support/private_server.cc).
# The wall clock only: the monotonic one, which measures waits and deadlines
# and knows no date, is left as it is.
#
#   tests/clock/days_ahead_test.sh BUILD_DIR PROGRAM...
set -euo pipefail
build=$(cd "${1:?usage: days_ahead_test.sh BUILD_DIR PROGRAM...}" && pwd)
shift
root=$(cd "$(dirname "$0")/../.." && pwd)
ahead=+15y
work=$(mktemp -d /tmp/zorvak-days-ahead.XXXXXX)
trap 'rm -rf "$work"' EXIT

fail() {
  echo "FAIL: $*"
  exit 1
}
command -v faketime >/dev/null || fail "faketime is not installed (scripts/install-deps.sh installs it)"
later() { FAKETIME_DONT_FAKE_MONOTONIC=1 faketime -f "$ahead" "$@"; }

year=$(date -u +%Y)
later_year=$(later date -u +%Y)
[[ $later_year -ge $((year + 14)) ]] || fail "faketime did not move the clock: $later_year"
echo "== the clock: $year, moved to $later_year"

echo "== the test authority over the years"
fingerprints() {  # DIR: every file's checksum
  (cd "$1" && sha256sum -- *.pem *.key)
}
valid() {  # DIR [OPENSSL_VERIFY_OPTION...]: its certificates verify against their authorities
  local dir=$1
  shift
  openssl verify "$@" -CAfile "$dir/ca.pem" "$dir/server.pem" "$dir/other-host.pem" >/dev/null &&
    openssl verify "$@" -CAfile "$dir/rogue-ca.pem" "$dir/rogue.pem" >/dev/null
}
at() {  # YEARS: the moment that many faketime years (365 days) from now
  echo "$(($(date +%s) + $1 * 365 * 86400))"
}
valid "$build/test-ca" -attime "$(at 15)" ||
  fail "the build's test authority is not valid $ahead: scripts/configure-test-build.sh makes it anew"
# Made today: kept on the later day, made anew on days past its horizon.
"$root/scripts/make-test-ca.sh" "$work/today"
fingerprints "$work/today" >"$work/today.sums"
cp -a "$work/today" "$work/kept"
later "$root/scripts/make-test-ca.sh" "$work/kept"
fingerprints "$work/kept" | cmp -s - "$work/today.sums" || fail "a valid test authority was made anew $ahead"
for years in 81 101; do  # expiring within the horizon; expired
  cp -a "$work/today" "$work/at$years"
  FAKETIME_DONT_FAKE_MONOTONIC=1 faketime -f "+${years}y" "$root/scripts/make-test-ca.sh" "$work/at$years"
  fingerprints "$work/at$years" | cmp -s - "$work/today.sums" && fail "the test authority was kept +${years}y"
  valid "$work/at$years" -attime "$(at "$years")" ||
    fail "the test authority made anew +${years}y is not valid then"
done
# Made under a clock that was ahead: not yet valid today, so made anew.
later "$root/scripts/make-test-ca.sh" "$work/ahead"
fingerprints "$work/ahead" >"$work/ahead.sums"
"$root/scripts/make-test-ca.sh" "$work/ahead"
fingerprints "$work/ahead" | cmp -s - "$work/ahead.sums" && fail "a test authority not yet valid was kept"
valid "$work/ahead" || fail "the test authority made anew today is not valid"
echo "ok"

echo "== the installer's log on the later day"
mkdir -p "$work/run/empty-path"
(cd "$work/run" && env -i PATH="$work/run/empty-path" FAKETIME_DONT_FAKE_MONOTONIC=1 \
  "$(command -v faketime)" -f "$ahead" "$build/zorvak-installer" <<<'' >"$work/run/out" 2>"$work/run/err") ||
  true
grep -q "^$later_year-[0-9][0-9]-[0-9][0-9] [0-9:.]* run installer run" "$work/run/zorvak-installer.log" ||
  fail "the log's first entry is not of $later_year: $(head -1 "$work/run/zorvak-installer.log")"
echo "ok"

failed=()
for program in "$@"; do
  echo "== $program, every test $ahead"
  tests=$("$program" --gtest_list_tests | awk '/^[^ ]/ { suite = $1 } /^  / { print suite $1 }')
  [[ -n $tests ]] || fail "$program lists no test"
  while read -r test; do
    if later "$program" --gtest_filter="$test" >"$work/test.log" 2>&1; then
      grep -qE '^\[  (PASSED|SKIPPED) +\] 1 test' "$work/test.log" || fail "$program $test ran no test"
    else
      cat "$work/test.log"
      failed+=("$program $test")
    fi
  done <<<"$tests"
  echo "$(wc -l <<<"$tests") tests"
done
if [[ ${#failed[@]} -gt 0 ]]; then
  printf 'failed %s:\n' "$ahead"
  printf '  %s\n' "${failed[@]}"
  exit 1
fi
echo "ok: every test passes $ahead"
