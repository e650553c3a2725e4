#!/usr/bin/env bash
# Builds the release of the installer: one static x86-64 executable that runs on
# any x86-64 Linux host, and the tarball, the Debian package and the RPM package
# that carry it.
#
#   scripts/release.sh [--locked] OUTDIR [CMAKE_ARGUMENT ...]
#
# The CMake arguments give the installer's settings (-DCOMPANY_FIELDS_AUTH=...
# -DUSER_FIELDS_AUTH=..., and any other of cmake/InstallerSettings.cmake); a
# setting still at the source's placeholder is refused before anything is built.
# OUTDIR receives zorvak-installer, zorvak-installer-VERSION-linux-x86_64.tar.gz,
# zorvak-installer_VERSION_amd64.deb, zorvak-installer-VERSION-1.x86_64.rpm and
# SHA256SUMS. The libraries linked in are those Debian serves today
# (scripts/release-libs.sh), and the release records them: LIBRARIES in the
# tarball and in the packages' documentation, and --version's output. With
# --locked the libraries must be at the versions of packaging/libraries.lock
# (scripts/release-lock.sh writes it from the last release build), and the
# build fails with the list of what moved.
#
# Environment: ZORVAK_RELEASE_CACHE, where the libraries built from Debian's
# sources (libcurl, MariaDB Connector/C) are kept between builds (default ~/.cache/zorvak-release);
# ZORVAK_RELEASE_BUILD, the build tree (default build/release-static).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
locked=()
if [[ ${1:-} == --locked ]]; then
  locked=(--locked)
  shift
fi
if [[ $# -lt 1 || $1 == -* ]]; then
  echo "usage: scripts/release.sh [--locked] OUTDIR [CMAKE_ARGUMENT ...]" >&2
  exit 2
fi
out=$1
shift
cmake_arguments=("$@")
cache=${ZORVAK_RELEASE_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/zorvak-release}
build=${ZORVAK_RELEASE_BUILD:-$root/build/release-static}
max_size=$((12 * 1024 * 1024))

fail() {
  echo "release.sh: $*" >&2
  exit 1
}

# The settings given, checked for placeholders by the same rule the build applies.
defines=()
for ((i = 0; i < ${#cmake_arguments[@]}; i++)); do
  argument=${cmake_arguments[i]}
  if [[ $argument == -D ]]; then
    ((i + 1 < ${#cmake_arguments[@]})) && defines+=("-D${cmake_arguments[i + 1]}")
  elif [[ $argument == -D* ]]; then
    defines+=("$argument")
  fi
done
cmake "${defines[@]}" -P "$root/cmake/CheckReleaseSettings.cmake" ||
  fail "refused: settings at the source's placeholders (see above)"

"$root/scripts/install-deps.sh"
prefixes=$("$root/scripts/release-libs.sh" "${locked[@]}" "$cache") || fail "the libraries could not be had (above)"
curl_prefix=$(sed -n 1p <<<"$prefixes")
mariadb_prefix=$(sed -n 2p <<<"$prefixes")
linked_libraries=$(sed -n 3p <<<"$prefixes")

cmake -S "$root" -B "$build" -G Ninja "${cmake_arguments[@]}" \
  -DCMAKE_BUILD_TYPE=Release -DZORVAK_BUILD_TESTS=OFF -DZORVAK_STATIC=ON \
  -DZORVAK_CURL_PREFIX="$curl_prefix" -DZORVAK_MARIADB_PREFIX="$mariadb_prefix" \
  -DZORVAK_LINKED_LIBRARIES="$linked_libraries"
cmake --build "$build" --target zorvak-installer
binary=$build/zorvak-installer

# One file that needs nothing of the host's: no program interpreter, no shared
# library, no symbols.
readelf -lW "$binary" | grep -q 'Requesting program interpreter' && fail "$binary asks for a program interpreter"
readelf -dW "$binary" | grep -q '(NEEDED)' && fail "$binary needs shared libraries"
file -b "$binary" | grep -q 'not stripped' && fail "$binary is not stripped"
size=$(stat -c %s "$binary")
((size <= max_size)) || fail "$binary has $size bytes, more than 12 MiB"

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[[ -n $version ]] || fail "no project version in $build/CMakeCache.txt"
# Every time stamp of the release is the commit's (cpack, rpmbuild and tar take
# it), so that the same commit built again gives the same bytes.
SOURCE_DATE_EPOCH=$(git -C "$root" log -1 --format=%ct 2>/dev/null || date +%s)
export SOURCE_DATE_EPOCH
packages=$build/packages
rm -rf "$packages"
for generator in DEB RPM; do
  (cd "$build" && cpack -G "$generator" -B "$packages" >"$build/cpack-$generator.log" 2>&1) || {
    cat "$build/cpack-$generator.log" >&2
    fail "cpack -G $generator failed"
  }
done
deb=zorvak-installer_${version}_amd64.deb
rpm=zorvak-installer-${version}-1.x86_64.rpm
tarball=zorvak-installer-${version}-linux-x86_64.tar.gz

mkdir -p "$out"
rm -f "$out/zorvak-installer" "$out/$deb" "$out/$rpm" "$out/$tarball" "$out/SHA256SUMS"
cp "$binary" "$out/zorvak-installer"
cp "$packages/$deb" "$packages/$rpm" "$out/"

# The tarball: the executable, the README, the man page, the licences and the
# record of the libraries linked in, with fixed owners, order and times.
stage=$build/tarball/zorvak-installer-${version}-linux-x86_64
rm -rf "$build/tarball"
mkdir -p "$stage"
cp "$binary" "$build/release-doc/README" "$build/release-doc/zorvak-installer.8" "$build/release-doc/LIBRARIES" \
  "$stage/"
cp -r "$build/release-doc/licenses" "$stage/licenses"
tar -C "$build/tarball" --sort=name --owner=0 --group=0 --numeric-owner --mtime="@$SOURCE_DATE_EPOCH" \
  -cf - "$(basename "$stage")" | gzip -9n >"$out/$tarball"

(cd "$out" && sha256sum zorvak-installer "$tarball" "$deb" "$rpm" >SHA256SUMS)
echo "release $version in $out:"
(cd "$out" && ls -l zorvak-installer "$tarball" "$deb" "$rpm" SHA256SUMS)
