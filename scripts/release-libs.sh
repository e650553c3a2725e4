#!/usr/bin/env bash
# The static libraries of the release build, at the versions Debian serves
# today. Debian's own static archives serve where they are usable (OpenSSL,
# zlib, c-ares, nghttp2, libarchive, and the C and C++ runtimes): their -dev
# packages are first brought to the versions the archives serve (Debian's
# security and point-release fixes). Two libraries are built from Debian's
# source packages, at the newest version the archives serve, with only what the
# installer uses:
#   - libcurl: HTTPS through OpenSSL, HTTP/1.1 and HTTP/2, proxies, the c-ares
#     resolver;
#   - MariaDB Connector/C (libmariadb/ of the mariadb source package): TLS and
#     the SHA-2 login methods through OpenSSL, every login method built into the
#     archive and none as a plugin file (Debian's own libmariadb.a has only the
#     native method built in; the others are plugin files, which a static
#     program cannot load).
#
#   scripts/release-libs.sh [--locked] CACHE
#
# Builds into CACHE (kept between builds; a library whose version, options, the
# versions of the archives it builds against and build steps are already built
# there is taken as it is) and prints three lines: the prefix holding
# lib/libcurl.a, include/curl and lib/pkgconfig/libcurl.pc; the prefix holding
# lib/mariadb/libmariadb.a and include/mariadb; the record of what is linked in
# (each library, its upstream version and the Debian source package and version
# it comes from), which the release ships as LIBRARIES and prints in --version.
#
# The record is compared with the lock file, packaging/libraries.lock (written
# by scripts/release-lock.sh; ZORVAK_RELEASE_LOCK names another): by default a
# difference is said in one line and the build goes on; with --locked the build
# takes the source packages at the lock's versions, brings no package up to
# date, and fails with the list of what moved.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
locked=0
if [[ ${1:-} == --locked ]]; then
  locked=1
  shift
fi
if [[ $# -ne 1 || $1 == -* ]]; then
  echo "usage: scripts/release-libs.sh [--locked] CACHE" >&2
  exit 2
fi
mkdir -p "$1"
cache=$(cd "$1" && pwd)
lock=${ZORVAK_RELEASE_LOCK:-$root/packaging/libraries.lock}

fail() {
  echo "release-libs.sh: $*" >&2
  exit 1
}

# The static archives linked in: each library's name in the record, and the
# Debian package whose archive (or headers) it is.
archives=(
  "openssl libssl-dev"                 # libssl.a, libcrypto.a
  "zlib zlib1g-dev"                    # libz.a
  "c-ares libc-ares-dev"               # libcares.a
  "nghttp2 libnghttp2-dev"             # libnghttp2.a
  "libarchive libarchive-dev"          # libarchive.a
  "nlohmann-json nlohmann-json3-dev"   # headers only
  "libstdc++ libstdc++-12-dev"         # libstdc++.a
  "glibc libc6-dev"                    # libc.a and the rest of the C runtime
)
archive_packages=()
for entry in "${archives[@]}"; do archive_packages+=("${entry#* }"); done

# The lock's version of a library, or nothing.
locked_source_version() {
  [[ -f $lock ]] || return 0
  sed -n "s/^$1 [^ ]* ([^ ]* \(.*\))\$/\1/p" "$lock"
}
# The upstream part of a Debian version: no epoch, no Debian revision, no
# repacking suffix.
upstream_of() { sed -E 's/^[0-9]+://; s/-[^-]*$//; s/[.+~]dfsg[0-9]*$//; s/[.+~]ds[0-9]*$//' <<<"$1"; }

if [[ $locked == 1 ]]; then
  [[ -f $lock ]] || fail "--locked, but there is no lock file $lock (scripts/release-lock.sh writes it)"
else
  # Debian's current fixes of the archives, installed the way the project
  # installs every package (no service of the host started).
  # shellcheck source=scripts/apt.sh
  source "$root/scripts/apt.sh"
  upgrade_packages "${archive_packages[@]}"
fi
for package in "${archive_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
    fail "$package is not installed (scripts/install-deps.sh installs it)"
done
# The source package and version of an installed package's archive.
source_of() { dpkg-query -W -f='${source:Package} ${source:Version}' "$1"; }

export SOURCE_DATE_EPOCH
build_flags() { DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$1"; }

# Nothing but HTTP(S) over OpenSSL, HTTP/2 through nghttp2, names through
# c-ares; every other protocol and every other library off.
curl_options=(
  --disable-shared --enable-static --disable-dependency-tracking
  --with-openssl --with-nghttp2 --enable-ares
  --enable-http --enable-proxy --disable-unix-sockets
  --disable-ftp --disable-file --disable-ldap --disable-ldaps --disable-rtsp --disable-dict
  --disable-telnet --disable-tftp --disable-pop3 --disable-imap --disable-smb --disable-smtp
  --disable-gopher --disable-mqtt --disable-manual --disable-ntlm-wb --disable-netrc
  --without-zlib --without-brotli --without-zstd --without-libpsl --without-libidn2
  --without-librtmp --without-libssh --without-libssh2 --without-wolfssh --without-gssapi
  --without-ngtcp2 --without-nghttp3 --without-quiche --without-msh3 --without-hyper
  --without-libgsasl
  --with-ca-path=/etc/ssl/certs --with-ca-bundle=/etc/ssl/certs/ca-certificates.crt
)
# Builds libcurl in the unpacked source tree (the current directory) into $1.
build_curl() {
  local prefix=$1 version=$2
  # Debian's last two patches rename the library for its GnuTLS and NSS builds;
  # its OpenSSL build takes them off again, and so does this one.
  patch -R -s -p1 <debian/patches/99_nss.patch
  patch -R -s -p1 <debian/patches/90_gnutls.patch
  autoreconf -fi
  CFLAGS="$(build_flags CFLAGS) -DCURL_PATCHSTAMP=\\\"$version\\\"" \
    CPPFLAGS="$(build_flags CPPFLAGS)" LDFLAGS="$(build_flags LDFLAGS)" \
    ./configure --prefix="$prefix" "${curl_options[@]}"
  make -j2 -C lib
  make -C lib install
  make -C include install
  make install-pkgconfigDATA
  install -D -m 644 COPYING "$prefix/share/licenses/curl/COPYING"
}

# Connector/C as the mariadb source package configures it inside the server's
# build (cmake/mariadb_connector_c.cmake, debian/rules: OpenSSL, the system's
# zlib, no curl, utf8mb4, Debian's socket path), but with every login method
# that the installer allows built into the archive and no plugin file at all.
mariadb_options=(
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_POSITION_INDEPENDENT_CODE=ON
  -DWITH_SSL=OPENSSL -DWITH_EXTERNAL_ZLIB=ON -DWITH_CURL=OFF -DWITH_UNIT_TESTS=OFF
  -DDEFAULT_CHARSET=utf8mb4 -DMARIADB_UNIX_ADDR=/run/mysqld/mysqld.sock
  -DCLIENT_PLUGIN_MYSQL_NATIVE_PASSWORD=STATIC
  -DCLIENT_PLUGIN_CACHING_SHA2_PASSWORD=STATIC -DCLIENT_PLUGIN_SHA256_PASSWORD=STATIC
  -DCLIENT_PLUGIN_MYSQL_OLD_PASSWORD=STATIC -DCLIENT_PLUGIN_PVIO_SOCKET=STATIC -DCLIENT_PLUGIN_ZLIB=STATIC
  -DCLIENT_PLUGIN_DIALOG=OFF -DCLIENT_PLUGIN_CLIENT_ED25519=OFF -DCLIENT_PLUGIN_MYSQL_CLEAR_PASSWORD=OFF
  -DCLIENT_PLUGIN_AUTH_GSSAPI_CLIENT=OFF -DCLIENT_PLUGIN_ZSTD=OFF -DCLIENT_PLUGIN_REMOTE_IO=OFF
  -DCLIENT_PLUGIN_PVIO_SHMEM=OFF -DCLIENT_PLUGIN_REPLICATION=OFF
)
# Builds Connector/C from the unpacked mariadb source tree (the current
# directory) into $1; only its static archive and headers are installed.
build_mariadb() {
  local prefix=$1 method
  CFLAGS="$(build_flags CFLAGS) $(build_flags CPPFLAGS)" LDFLAGS="$(build_flags LDFLAGS)" \
    cmake -S libmariadb -B build-connector-c -G Ninja -DCMAKE_INSTALL_PREFIX="$prefix" "${mariadb_options[@]}"
  # Every method the installer allows in the archive's list of built-in plugins.
  for method in mysql_native_password caching_sha2_password sha256_password; do
    sed -n '/mysql_client_builtins\[\]/,/};/p' build-connector-c/libmariadb/ma_client_plugin.c |
      grep -q "&${method}_client_plugin" || {
      echo "Connector/C would have no built-in $method" >&2
      return 1
    }
  done
  cmake --build build-connector-c -j2
  cmake --install build-connector-c
  # The static archive (installed as libmariadbclient.a, with libmariadb.a a
  # link to it) and the headers; no shared library, no plugin file.
  mv -f "$prefix/lib/mariadb/libmariadbclient.a" "$prefix/lib/mariadb/libmariadb.a"
  rm -rf "${prefix:?}/bin" "$prefix/man" "$prefix/lib/pkgconfig" "$prefix/lib/mariadb/plugin" \
    "$prefix"/lib/mariadb/*.so*
  install -D -m 644 libmariadb/COPYING.LIB "$prefix/share/licenses/mariadb-connector-c/COPYING.LIB"
}

# Prints the cache key of a library: its version, its options, the versions of
# the archives it builds against and its build steps.
key_of() {
  local version=$1 steps=$3
  local -n options=$2
  (
    echo "$version"
    printf '%s\n' "${options[@]}"
    for package in "${archive_packages[@]}"; do echo "$package=$(source_of "$package")"; done | sort
    declare -f build_flags "$steps"
  ) | sha256sum | cut -c1-16
}

# Builds Debian's source package $2 with $4 into CACHE/$1-VERSION-KEY, unless
# that prefix is complete already; prints the version, then the prefix. The
# version is $3, or when $3 is empty the newest that the archives serve: a
# version listed but no longer served is passed over for the next newest.
build_library() {
  local name=$1 package=$2 version=$3 steps=$4 options=$5 candidates candidate key prefix work status
  if [[ -n $version ]]; then
    candidates=("$version")
  else
    mapfile -t candidates < <("$root/scripts/apt-source.sh" --list "$cache/apt" "$package") ||
      fail "the archives could not be asked for $package"
  fi
  for candidate in "${candidates[@]}"; do
    key=$(key_of "$candidate" "$options" "$steps")
    prefix=$cache/$name-${candidate#*:}-$key
    if [[ -f $prefix/.complete ]]; then
      printf '%s\n%s\n' "$candidate" "$prefix"
      return 0
    fi
    work=$cache/work-$name-$key
    rm -rf "$work" "$prefix"
    mkdir -p "$work"
    if "$root/scripts/apt-source.sh" "$cache/apt" "$work" "$package" "$candidate" >&2; then
      break
    fi
    rm -rf "$work"
    [[ -z $version ]] || fail "$package $version, the lock's version, is not served any more"
    echo "release-libs.sh: $package $candidate is listed but not served; trying the next newest" >&2
    candidate=
  done
  [[ -n $candidate ]] || fail "no version of $package that the archives list is served"
  echo "building $name $candidate into $prefix" >&2
  # A subshell of its own, so that its first failing command ends it.
  set +e
  (
    set -e
    cd "$(echo "$work/$package"-*/)"
    SOURCE_DATE_EPOCH=$(dpkg-parsechangelog -STimestamp)
    "$steps" "$prefix" "$candidate"
  ) >"$work/build.log" 2>&1
  status=$?
  set -e
  if [[ $status -ne 0 ]]; then
    tail -40 "$work/build.log" >&2
    fail "the build of $name failed; the whole log: $work/build.log"
  fi
  touch "$prefix/.complete"
  rm -rf "$work"
  printf '%s\n%s\n' "$candidate" "$prefix"
}

lock_version() { [[ $locked == 1 ]] && locked_source_version "$1" || true; }
mapfile -t curl_built < <(build_library curl curl "$(lock_version curl)" build_curl curl_options)
[[ ${#curl_built[@]} == 2 ]] || exit 1
mapfile -t mariadb_built < <(build_library mariadb-connector-c mariadb "$(lock_version mariadb-connector-c)" \
  build_mariadb mariadb_options)
[[ ${#mariadb_built[@]} == 2 ]] || exit 1

# The record: one line per library linked in, sorted by name.
record=$(
  {
    echo "curl $(awk -F'"' '/#define LIBCURL_VERSION /{print $2}' "${curl_built[1]}/include/curl/curlver.h") (curl ${curl_built[0]})"
    echo "mariadb-connector-c $(awk -F'"' '/#define MARIADB_PACKAGE_VERSION /{print $2}' \
      "${mariadb_built[1]}/include/mariadb/mariadb_version.h") (mariadb ${mariadb_built[0]})"
    for entry in "${archives[@]}"; do
      read -r source_package source_version <<<"$(source_of "${entry#* }")"
      echo "${entry%% *} $(upstream_of "$source_version") ($source_package $source_version)"
    done
  } | LC_ALL=C sort
)
records=$cache/records
mkdir -p "$records"
record_file=$records/libraries-$(sha256sum <<<"$record" | cut -c1-16).txt
printf '%s\n' "$record" >"$record_file.tmp.$$"
mv -f "$record_file.tmp.$$" "$record_file"

# What moved since the lock file was written: each library whose line differs.
if [[ -f $lock ]]; then
  moved=$(join -a1 -a2 -e '(none)' -o 0,1.2,2.2 \
    <(grep -v '^#' "$lock" | awk '{print $1, $2 "=" $4}' | tr -d ')' | LC_ALL=C sort) \
    <(awk '{print $1, $2 "=" $4}' <<<"$record" | tr -d ')' | LC_ALL=C sort) |
    awk '$2 != $3 { sub(/^[^=]*=/, "", $2); sub(/^[^=]*=/, "", $3); print $1 " " $2 " -> " $3 }')
  if [[ -n $moved ]]; then
    if [[ $locked == 1 ]]; then
      echo "release-libs.sh: the libraries are not at the versions of $lock:" >&2
      sed 's/^/  /' <<<"$moved" >&2
      exit 1
    fi
    echo "release-libs.sh: moved since $lock (--locked would refuse): $(
      paste -sd, <<<"$moved" | sed 's/,/, /g')" >&2
  fi
fi
printf '%s\n%s\n%s\n' "${curl_built[1]}" "${mariadb_built[1]}" "$record_file"
