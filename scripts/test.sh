#!/usr/bin/env bash
# Runs every test of the installer on this machine: installs what is missing,
# builds the installer with the test bench's settings, starts a throwaway
# MariaDB server on loopback, runs the suite through CTest and stops the server.
#
#   scripts/test.sh                     the suite, then the suite built with
#                                       AddressSanitizer and UBSan (build/test-asan)
#   scripts/test.sh --sanitize=address  only the AddressSanitizer and UBSan build
#   scripts/test.sh --sanitize=thread   only the ThreadSanitizer build (build/test-tsan)
#   scripts/test.sh --sanitize=none     only the plain build (build/test)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
base=${ZORVAK_TEST_BUILD:-$root/build/test}
build=$base  # the build of the suite being run
# Below 32768, where the kernel's ports for outgoing connections begin
# (net.ipv4.ip_local_port_range): no connection of another program takes it by chance.
default_db_port=13306
db_port=${ZORVAK_TEST_DB_PORT:-$default_db_port}
standin_port=${ZORVAK_TEST_STANDIN_PORT:-18443}
case "${1:-}" in
  "") suites=(plain address) ;;
  --sanitize=none) suites=(plain) ;;
  --sanitize=address) suites=(address) ;;
  --sanitize=thread) suites=(thread) ;;
  *) echo "usage: scripts/test.sh [--sanitize=address|thread|none]" >&2; exit 2 ;;
esac

"$root/scripts/install-deps.sh"

db_dir=$(mktemp -d /tmp/zorvak-test-db.XXXXXX)
cleanup() {
  # The real-engine tests' private Docker engine, should CTest have been stopped
  # before its fixture could stop it.
  "$root/tests/e2e/docker_engine_fixture.sh" stop "$build/docker-e2e" || true
  "$root/scripts/test-mariadb.sh" stop "$db_dir" || true
  rm -rf "$db_dir"
}
trap cleanup EXIT
# A default port that another program holds is passed over for the next one; a
# port given in ZORVAK_TEST_DB_PORT is the caller's and is not.
for attempt in 1 2 3 4 5 6 7 8 9 10; do
  if "$root/scripts/test-mariadb.sh" start "$db_dir" "$db_port" 2>"$db_dir/start-errors"; then
    break
  fi
  if [[ -n ${ZORVAK_TEST_DB_PORT:-} || $attempt == 10 ]] ||
    ! grep -q "Address already in use" "$db_dir/start-errors"; then
    cat "$db_dir/start-errors" >&2
    exit 1
  fi
  echo "port $db_port is taken; trying $((db_port + 1))" >&2
  db_port=$((db_port + 1))
done
export ZORVAK_TEST_DB_HOST=127.0.0.1 ZORVAK_TEST_DB_PORT="$db_port"
export ZORVAK_TEST_DB_USER=zorvak_test ZORVAK_TEST_DB_PASSWORD=Zt-pass-1

for suite in "${suites[@]}"; do
  sanitize=
  case $suite in
    plain) build=$base ;;
    address) build=$base-asan sanitize=address,undefined ;;
    thread) build=$base-tsan sanitize=thread ;;
  esac
  "$root/scripts/configure-test-build.sh" "$root" "$build" "$standin_port" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZORVAK_SANITIZE="$sanitize" -DZORVAK_WERROR=ON
  cmake --build "$build" -j2

  # Sanitizer reports go to files, so that one from any process of the suite (the
  # built installer among them) fails it, whether or not a test looks at that
  # process's exit status or output.
  reports=$build/sanitizer-reports
  rm -rf "$reports"
  if [[ -n $sanitize ]]; then
    mkdir -p "$reports"
    common=halt_on_error=1:exitcode=66:log_path=$reports/report
    export ASAN_OPTIONS=$common:detect_leaks=1 UBSAN_OPTIONS=$common:print_stacktrace=1
    export TSAN_OPTIONS=$common:second_deadlock_stack=1
  fi
  status=0
  (cd "$build" && ctest --output-on-failure -j2 --timeout 600) || status=$?
  if compgen -G "$reports/report.*" >/dev/null; then
    cat "$reports"/report.* >&2
    echo "sanitizer reports: $reports" >&2
    status=1
  fi
  [[ $status == 0 ]] || exit "$status"
done
