#!/usr/bin/env bash
# Runs every test of the installer on this machine: installs what is missing,
# builds the installer with the test bench's settings, starts a throwaway
# MariaDB server on loopback, runs the suite through CTest and stops the server.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${ZORVAK_TEST_BUILD:-$root/build/test}
db_port=${ZORVAK_TEST_DB_PORT:-33061}
standin_port=${ZORVAK_TEST_STANDIN_PORT:-18443}

"$root/scripts/install-deps.sh"
"$root/scripts/make-test-ca.sh" "$build/test-ca"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVERSION_API_URL="https://127.0.0.1:$standin_port/api" \
  -DCOMPANY_API_URL="https://127.0.0.1:$standin_port/stat/api.php" \
  -DDOWNLOAD_SITE_URL="https://127.0.0.1:$standin_port" \
  -DCA_BUNDLE="$build/test-ca/ca.pem" \
  -DCOMPANY_FIELDS_AUTH=0123456789abcdef0123456789abcdef \
  -DUSER_FIELDS_AUTH=fedcba9876543210fedcba9876543210 \
  -DSUPPORT_ADDRESS=support@zorvak.test
cmake --build "$build" -j2

db_dir=$(mktemp -d /tmp/zorvak-test-db.XXXXXX)
cleanup() {
  "$root/scripts/test-mariadb.sh" stop "$db_dir" || true
  rm -rf "$db_dir"
}
trap cleanup EXIT
"$root/scripts/test-mariadb.sh" start "$db_dir" "$db_port"
export ZORVAK_TEST_DB_HOST=127.0.0.1 ZORVAK_TEST_DB_PORT="$db_port"
export ZORVAK_TEST_DB_USER=zorvak_test ZORVAK_TEST_DB_PASSWORD=Zt-pass-1

cd "$build"
ctest --output-on-failure -j2 --timeout 600
