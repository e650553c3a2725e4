#!/usr/bin/env bash
# Builds the installer with its production settings and starts it in this
# terminal. The access tokens come from the environment (ZORVAK_COMPANY_FIELDS_AUTH,
# ZORVAK_USER_FIELDS_AUTH); without them the build has placeholder tokens that
# the vendor's services refuse.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/release

"$root/scripts/install-deps.sh"
settings=()
[ -z "${ZORVAK_COMPANY_FIELDS_AUTH:-}" ] || settings+=(-DCOMPANY_FIELDS_AUTH="$ZORVAK_COMPANY_FIELDS_AUTH")
[ -z "${ZORVAK_USER_FIELDS_AUTH:-}" ] || settings+=(-DUSER_FIELDS_AUTH="$ZORVAK_USER_FIELDS_AUTH")
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZORVAK_BUILD_TESTS=OFF "${settings[@]}"
cmake --build "$build" -j2 --target zorvak-installer
exec "$build/zorvak-installer"
