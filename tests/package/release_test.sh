#!/usr/bin/env bash
# Builds the release with the test build's settings (scripts/release.sh into
# BUILD/release, its build tree in BUILD/release-build, the libraries from the
# release cache) and checks what it made: one static stripped executable, linked
# with the Connector/C that has the SHA-2 login methods built in; the checksums,
# the tarball, the Debian package (unpacked into a throwaway root, lintian's
# verdict) and the RPM package (installed into a throwaway root); each copy of
# the installer answers --help, --version and an unknown argument, and
# runs as far as the Docker check with the same output as the test build's own.
# The record of the libraries linked in (LIBRARIES) is in the tarball and both
# packages and is what --version lists; the lock holds a release to it. Before
# that, a release with placeholder access tokens is refused before anything is
# built.
set -euo pipefail
build=$(cd "${1:?usage: release_test.sh BUILD_DIR}" && pwd)
root=$(cd "$(dirname "$0")/../.." && pwd)
out=$build/release
work=$(mktemp -d /tmp/zorvak-release.XXXXXX)
trap 'rm -rf "$work"' EXIT
export ZORVAK_RELEASE_BUILD=$build/release-build CMAKE_BUILD_PARALLEL_LEVEL=2

fail() {
  echo "FAIL: $*"
  exit 1
}
# A setting of the test build, or (with a second argument) of the release's build.
setting() { sed -n "s/^$1:[A-Z]*=//p" "${2:-$build}/CMakeCache.txt"; }
# The upstream version of an installed package.
upstream() { dpkg-query -W -f='${Version}' "$1" | sed 's/^[0-9]*://; s/-[^-]*$//; s/\.dfsg$//'; }

echo "== placeholders refused before building"
set +e
"$root/scripts/release.sh" "$work/refused" -DSUPPORT_ADDRESS=support@zorvak.test \
  -DCOMPANY_FIELDS_AUTH=0123456789abcdef0123456789abcdef >"$work/refused.log" 2>&1
status=$?
set -e
cat "$work/refused.log"
[[ $status == 1 ]] || fail "status $status with a placeholder token, expected 1"
grep -q 'for: USER_FIELDS_AUTH$' "$work/refused.log" || fail "the refusal does not name USER_FIELDS_AUTH alone"
[[ ! -e $work/refused ]] || fail "something was written before the refusal"

echo "== release with the test build's settings"
settings=()
for name in SUPPORT_ADDRESS VERSION_API_URL COMPANY_API_URL DOWNLOAD_SITE_URL CA_BUNDLE \
  COMPANY_FIELDS_AUTH USER_FIELDS_AUTH; do
  settings+=("-D$name=$(setting "$name")")
done
"$root/scripts/release.sh" "$out" "${settings[@]}" >"$work/release.log" 2>&1 || {
  tail -60 "$work/release.log"
  fail "scripts/release.sh failed"
}
tail -7 "$work/release.log"
grep -F 'release-libs.sh: moved since' "$work/release.log" || true
version=$(setting CMAKE_PROJECT_VERSION)
deb=zorvak-installer_${version}_amd64.deb
rpm=zorvak-installer-${version}-1.x86_64.rpm
tarball=zorvak-installer-${version}-linux-x86_64.tar.gz

echo "== the executable"
binary=$out/zorvak-installer
readelf -lW "$binary" | grep -q 'Requesting program interpreter' && fail "it has a program interpreter"
readelf -dW "$binary" | grep -q '(NEEDED)' && fail "it needs shared libraries"
readelf -hW "$binary" | grep -q 'Advanced Micro Devices X86-64' || fail "not an x86-64 executable"
[[ -z $(readelf -SW "$binary" | grep -E '\.symtab|\.debug_') ]] || fail "not stripped"
size=$(stat -c %s "$binary")
((size <= 12 * 1024 * 1024)) || fail "$size bytes, more than 12 MiB"
echo "static, stripped, $size bytes"

echo "== the SHA-2 login methods built in"
# The Connector/C archive that the release's build names is the one built by
# scripts/release-libs.sh, with both SHA-2 methods among its built-in plugins,
# and the executable holds their plugin declarations.
mariadb_prefix=$(setting ZORVAK_MARIADB_PREFIX "$ZORVAK_RELEASE_BUILD")
archive=$mariadb_prefix/lib/mariadb/libmariadb.a
grep -qF "$archive" "$ZORVAK_RELEASE_BUILD/build.ninja" || fail "the release is not linked with $archive"
grep -qF /usr/lib/x86_64-linux-gnu/libmariadb.a "$ZORVAK_RELEASE_BUILD/build.ninja" &&
  fail "the release is linked with Debian's libmariadb.a"
symbols=$(nm "$archive" 2>/dev/null)
for method in mysql_native_password caching_sha2_password sha256_password; do
  grep -qE " D ${method}_client_plugin$" <<<"$symbols" || fail "$archive has no built-in $method"
done
for description in "Caching SHA2 Authentication Plugin" "SHA256 Authentication Plugin"; do
  grep -qaF "$description" "$binary" || fail "the executable has no \"$description\""
done

echo "== checksums"
(cd "$out" && sha256sum -c SHA256SUMS) || fail "sha256sum -c SHA256SUMS"
[[ $(awk '{print $2}' "$out/SHA256SUMS" | sort | tr '\n' ' ') == \
  "$(printf '%s\n' zorvak-installer "$tarball" "$deb" "$rpm" | sort | tr '\n' ' ')" ]] ||
  fail "SHA256SUMS does not cover exactly the four files: $(cat "$out/SHA256SUMS")"

echo "== tarball"
mkdir "$work/tar"
tar -xzf "$out/$tarball" -C "$work/tar"
top=$work/tar/zorvak-installer-${version}-linux-x86_64
cmp "$top/zorvak-installer" "$binary" || fail "the tarball's installer differs"
grep -q 'zorvak-installer.log in the directory it was started from' "$top/README" || fail "README does not say where the log goes"
for license in curl OpenSSL zlib MariaDB-Connector-C c-ares nghttp2 nlohmann-json GCC-runtime-libstdc++ \
  GNU-C-library common-licenses/LGPL-2.1 common-licenses/Apache-2.0; do
  [[ -s $top/licenses/$license.txt || -s $top/licenses/$license ]] || fail "no licence text for $license"
done

echo "== the record of the libraries linked in"
# What the release's build was given, with its header.
record=$(setting ZORVAK_LINKED_LIBRARIES "$ZORVAK_RELEASE_BUILD")
[[ -s $record ]] || fail "the release's build names no record of its libraries"
linked=$(grep -v '^#' "$top/LIBRARIES")
[[ $linked == "$(<"$record")" ]] || fail "the tarball's LIBRARIES is not the record $record"
# One line for each library linked in, each at the installed archive's or the
# fetched source's version.
[[ $(awk '{print $1}' <<<"$linked" | tr '\n' ' ') == \
  "c-ares curl glibc libarchive libstdc++ mariadb-connector-c nghttp2 nlohmann-json openssl zlib " ]] ||
  fail "LIBRARIES does not list each library linked in: $linked"
for entry in c-ares=libc-ares-dev openssl=libssl-dev zlib=zlib1g-dev nghttp2=libnghttp2-dev \
  libarchive=libarchive-dev glibc=libc6-dev; do
  expected="${entry%%=*} $(upstream "${entry#*=}") ($(dpkg-query -W -f='${source:Package} ${source:Version}' "${entry#*=}"))"
  grep -qxF "$expected" <<<"$linked" || fail "LIBRARIES has no line \"$expected\": $linked"
done
grep -qE "^curl $(awk -F'"' '/#define LIBCURL_VERSION /{print $2}' "$(setting ZORVAK_CURL_PREFIX "$ZORVAK_RELEASE_BUILD")/include/curl/curlver.h") \\(curl " <<<"$linked" ||
  fail "LIBRARIES names another curl than the one linked in"
# The libraries' prefixes in the cache carry their versions, so that a library
# built for one version is never taken for another.
for prefix in ZORVAK_CURL_PREFIX ZORVAK_MARIADB_PREFIX; do
  name=$(basename "$(setting "$prefix" "$ZORVAK_RELEASE_BUILD")")
  package=$([[ $prefix == ZORVAK_CURL_PREFIX ]] && echo curl || echo mariadb)
  source_version=$(sed -n "s/^[^ ]* [^ ]* ($package \(.*\))\$/\1/p" <<<"$linked")
  [[ $name == *-${source_version#*:}-* ]] || fail "$prefix $name is not the cache's entry of $package $source_version"
done

echo "== Debian package"
dpkg-deb -f "$out/$deb" Depends Pre-Depends | grep -q . && fail "it depends on: $(dpkg-deb -f "$out/$deb" Depends)"
[[ $(dpkg-deb -f "$out/$deb" Recommends) == "docker.io | docker-ce" ]] || fail "it does not recommend Docker"
dpkg-deb -x "$out/$deb" "$work/debroot"
cmp "$work/debroot/usr/bin/zorvak-installer" "$binary" || fail "the Debian package's installer differs"
[[ -s $work/debroot/usr/share/man/man8/zorvak-installer.8.gz ]] || fail "no man page in the Debian package"
cmp "$work/debroot/usr/share/doc/zorvak-installer/LIBRARIES" "$top/LIBRARIES" ||
  fail "the Debian package's LIBRARIES differs from the tarball's"
lintian "$out/$deb" >"$work/lintian.log" 2>&1 || true
cat "$work/lintian.log"
grep -qE '^(E|W): ' "$work/lintian.log" && fail "lintian has errors or warnings"

echo "== RPM package"
rpm -qpR "$out/$rpm" 2>/dev/null | tee "$work/requires"
grep -v '^rpmlib(' "$work/requires" | grep -q . && fail "it requires more than rpm's own features"
rpm -qp --recommends "$out/$rpm" 2>/dev/null | grep -qx docker-ce || fail "it does not recommend Docker"
rpm --root "$work/rpmroot" --nodeps -i "$out/$rpm" 2>/dev/null
cmp "$work/rpmroot/usr/bin/zorvak-installer" "$binary" || fail "the RPM package's installer differs"
[[ -s $work/rpmroot/usr/share/man/man8/zorvak-installer.8.gz ]] || fail "no man page in the RPM package"
[[ -s $work/rpmroot/usr/share/licenses/zorvak-installer/curl.txt ]] || fail "no licences in the RPM package"
cmp "$work/rpmroot/usr/share/doc/zorvak-installer/LIBRARIES" "$top/LIBRARIES" ||
  fail "the RPM package's LIBRARIES differs from the tarball's"

# Runs an installer with an empty environment and nothing but a blank line on
# standard input; its standard output, error and status go to $work/NAME.*.
# The line comes from a file, not a pipe: an installer that ends without
# reading it (--version) would leave the pipe's writer to die of SIGPIPE, and
# pipefail would take that for the installer's status.
run() {
  local name=$1
  shift
  set +e
  env -i PATH="$work/empty-path" "$@" <<<'' >"$work/$name.out" 2>"$work/$name.err"
  echo $? >"$work/$name.status"
  set -e
}
mkdir -p "$work/empty-path"
untimed() { sed -E 's#[0-9]{4}[-/][0-9]{2}[-/][0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}#TIME#g' "$1"; }
expected_version="zorvak-installer $version
libcurl/$(awk -F'"' '/#define LIBCURL_VERSION /{print $2}' "$(setting ZORVAK_CURL_PREFIX "$ZORVAK_RELEASE_BUILD")/include/curl/curlver.h") \
OpenSSL/$(upstream libssl-dev) nghttp2/$(upstream libnghttp2-dev) c-ares/$(upstream libc-ares-dev)
MariaDB Connector/C $(awk -F'"' '/#define MARIADB_PACKAGE_VERSION /{print $2}' "$mariadb_prefix/include/mariadb/mariadb_version.h")
Собран с библиотеками из пакетов Debian (версия; исходный пакет и его версия):
$(sed 's/^/  /' <<<"$linked")"
run reference "$build/zorvak-installer"
run reference-help "$build/zorvak-installer" --help

for copy in "$binary" "$top/zorvak-installer" "$work/debroot/usr/bin/zorvak-installer" \
  "$work/rpmroot/usr/bin/zorvak-installer"; do
  echo "== $copy"
  run help "$copy" --help
  [[ $(<"$work/help.status") == 0 && ! -s $work/help.err ]] || fail "--help: status $(<"$work/help.status")"
  cmp "$work/help.out" "$work/reference-help.out" || fail "--help differs from the test build's"
  run version "$copy" --version
  [[ $(<"$work/version.status") == 0 && ! -s $work/version.err ]] || fail "--version: status $(<"$work/version.status")"
  printf '%s\n' "$expected_version" | cmp - "$work/version.out" ||
    fail "--version printed: $(<"$work/version.out"); expected: $expected_version"
  run refused "$copy" --bogus
  [[ $(<"$work/refused.status") == 2 && ! -s $work/refused.out ]] || fail "--bogus: status $(<"$work/refused.status")"
  printf 'zorvak-installer: неизвестный аргумент «--bogus»\nИспользование: zorvak-installer [--check] [--online] [--answers ФАЙЛ [--db-password-file ФАЙЛ | --db-password-stdin]] [--result ФАЙЛ] [--archive ФАЙЛ] [--upgrade | --rollback] [--health-timeout СЕКУНДЫ] | --help | --version\n' |
    cmp - "$work/refused.err" ||
    fail "--bogus: $(<"$work/refused.err")"

  # The run itself: as far as the Docker check, byte for byte as the test build's
  # installer, the time stamps aside.
  run docker-check "$copy"
  [[ $(<"$work/docker-check.status") == 1 ]] || fail "the run ended with status $(<"$work/docker-check.status")"
  grep -q 'Не найден docker!' "$work/docker-check.out" || fail "no Docker check: $(cat "$work/docker-check.out")"
  for stream in out err; do
    cmp <(untimed "$work/docker-check.$stream") <(untimed "$work/reference.$stream") ||
      fail "the run's standard $stream differs from the test build's: $(cat "$work/docker-check.$stream")"
  done
done
echo "== the same bytes from another build tree"
# The same commit with the same Debian packages makes the same release,
# wherever it is built.
ZORVAK_RELEASE_BUILD=$work/again-build "$root/scripts/release.sh" "$work/again" "${settings[@]}" \
  >"$work/again.log" 2>&1 || {
  tail -60 "$work/again.log"
  fail "the second scripts/release.sh failed"
}
cmp "$work/again/SHA256SUMS" "$out/SHA256SUMS" ||
  fail "a second build made other bytes: $(diff "$work/again/SHA256SUMS" "$out/SHA256SUMS")"

echo "== the lock"
# A lock written from this release holds the next build to it; one a version
# has moved from refuses a --locked build with the list of what moved, and
# only says so in one line by default. With the libraries in the cache, no
# build of them is needed for either.
export ZORVAK_RELEASE_LOCK=$work/libraries.lock
cache=${ZORVAK_RELEASE_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/zorvak-release}
"$root/scripts/release-lock.sh" "$top/LIBRARIES" >/dev/null
[[ $(grep -v '^#' "$ZORVAK_RELEASE_LOCK") == "$linked" ]] || fail "release-lock.sh wrote: $(<"$ZORVAK_RELEASE_LOCK")"
"$root/scripts/release-libs.sh" --locked "$cache" >"$work/locked.out" 2>"$work/locked.err" ||
  fail "--locked refused the versions it was locked to: $(<"$work/locked.err")"
[[ $(sed -n 3p "$work/locked.out") == "$record" ]] || fail "--locked linked other libraries: $(<"$work/locked.out")"
sed -i -E 's/^(c-ares [^ ]* \(c-ares )[^)]*\)$/\11.18.0-1)/; s/^(openssl [^ ]* \(openssl )[^)]*\)$/\13.0.0-1)/' \
  "$ZORVAK_RELEASE_LOCK"
set +e
"$root/scripts/release-libs.sh" --locked "$cache" >"$work/moved.out" 2>"$work/moved.err"
status=$?
set -e
cat "$work/moved.err"
[[ $status == 1 && ! -s $work/moved.out ]] || fail "--locked with moved versions: status $status"
c_ares=$(dpkg-query -W -f='${source:Version}' libc-ares-dev)
openssl=$(dpkg-query -W -f='${source:Version}' libssl-dev)
printf 'release-libs.sh: the libraries are not at the versions of %s:\n  c-ares 1.18.0-1 -> %s\n  openssl 3.0.0-1 -> %s\n' \
  "$ZORVAK_RELEASE_LOCK" "$c_ares" "$openssl" | cmp - <(grep -v '^  *\(Get\|Hit\)' "$work/moved.err" | tail -3) ||
  fail "--locked did not list what moved"
"$root/scripts/release-libs.sh" "$cache" >"$work/default.out" 2>"$work/default.err" ||
  fail "the default build refused moved versions: $(<"$work/default.err")"
grep -qxF "release-libs.sh: moved since $ZORVAK_RELEASE_LOCK (--locked would refuse): c-ares 1.18.0-1 -> $c_ares, openssl 3.0.0-1 -> $openssl" \
  "$work/default.err" || fail "the default build did not say in one line what moved: $(<"$work/default.err")"
echo "ok: the release's installer is static and packaged, and each copy runs"
