#!/usr/bin/env bash
# Holds the release to the libraries of a release build: writes
# packaging/libraries.lock from what that build linked in, so that
# `scripts/release.sh --locked` later builds with exactly those versions (and
# fails with the list of what moved when Debian no longer has them).
#
#   scripts/release-lock.sh [RECORD]
#
# RECORD is the release's LIBRARIES file: by default the one of the last build
# of scripts/release.sh (ZORVAK_RELEASE_BUILD, build/release-static); the one
# of a published tarball serves as well.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [[ $# -gt 1 || ${1:-} == -* ]]; then
  echo "usage: scripts/release-lock.sh [RECORD]" >&2
  exit 2
fi
record=${1:-${ZORVAK_RELEASE_BUILD:-$root/build/release-static}/release-doc/LIBRARIES}
[[ -f $record ]] || {
  echo "release-lock.sh: no record $record: build the release first (scripts/release.sh)" >&2
  exit 1
}
lines=$(grep -v '^#' "$record")
grep -qvE '^[a-z0-9+.-]+ [A-Za-z0-9+.~:-]+ \([a-z0-9+.-]+ [A-Za-z0-9+.~:-]+\)$' <<<"$lines" && {
  echo "release-lock.sh: $record is not a record of the libraries linked in" >&2
  exit 1
}
lock=${ZORVAK_RELEASE_LOCK:-$root/packaging/libraries.lock}
{
  echo "# The libraries of the release, held by scripts/release.sh --locked: each library,"
  echo "# its upstream version and, in brackets, the Debian source package and version."
  echo "# Written by scripts/release-lock.sh from $(basename "$record") of a release build."
  printf '%s\n' "$lines"
} >"$lock.tmp"
mv -f "$lock.tmp" "$lock"
echo "$lock:"
printf '  %s\n' "$lines"
