#!/usr/bin/env bash
# Configures a build with the test bench's settings: the services and the
# download site at https://127.0.0.1:PORT, trusted through the test authority
# that it makes in BUILD/test-ca, and the placeholder access tokens.
#
#   scripts/configure-test-build.sh SOURCE BUILD PORT [CMAKE_ARGUMENT ...]
#
# SOURCE is the project (or bench/); the further arguments go to cmake as they
# are (the build type, ZORVAK_SANITIZE).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [[ $# -lt 3 ]]; then
  echo "usage: scripts/configure-test-build.sh SOURCE BUILD PORT [CMAKE_ARGUMENT ...]" >&2
  exit 2
fi
source_dir=$1 build=$2 port=$3
shift 3

"$root/scripts/make-test-ca.sh" "$build/test-ca"
cmake -S "$source_dir" -B "$build" -G Ninja "$@" \
  -DVERSION_API_URL="https://127.0.0.1:$port/api" \
  -DCOMPANY_API_URL="https://127.0.0.1:$port/stat/api.php" \
  -DDOWNLOAD_SITE_URL="https://127.0.0.1:$port" \
  -DCA_BUNDLE="$build/test-ca/ca.pem" \
  -DCOMPANY_FIELDS_AUTH=0123456789abcdef0123456789abcdef \
  -DUSER_FIELDS_AUTH=fedcba9876543210fedcba9876543210 \
  -DSUPPORT_ADDRESS=support@zorvak.test
