#!/usr/bin/env bash
# The static libraries of the release build. Debian's own static archives serve
# where they are usable (OpenSSL, zlib, c-ares, nghttp2, libarchive): their -dev packages
# must be at the pinned versions. Two libraries are built from Debian's source
# packages at their pinned versions, with only what the installer uses:
#   - libcurl: HTTPS through OpenSSL, HTTP/1.1 and HTTP/2, proxies, the c-ares
#     resolver;
#   - MariaDB Connector/C (libmariadb/ of the mariadb source package): TLS and
#     the SHA-2 login methods through OpenSSL, every login method built into the
#     archive and none as a plugin file (Debian's own libmariadb.a has only the
#     native method built in; the others are plugin files, which a static
#     program cannot load).
#
#   scripts/release-libs.sh CACHE
#
# Builds into CACHE (kept between builds; a library whose pins, options and
# build steps are already built there is taken as it is) and prints two lines:
# the prefix holding lib/libcurl.a, include/curl and lib/pkgconfig/libcurl.pc,
# then the prefix holding lib/mariadb/libmariadb.a and include/mariadb.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [[ $# -ne 1 ]]; then
  echo "usage: scripts/release-libs.sh CACHE" >&2
  exit 2
fi
mkdir -p "$1"
cache=$(cd "$1" && pwd)

# Debian source versions. Debian replaces a version in its archives when it
# publishes a fix; then the release build stops here, naming the pin to move.
curl_version=7.88.1-10+deb12u15
# Connector/C 3.3.19. The libmariadb-dev binaries are 10.11.19 (Connector/C
# 3.3.20, from bookworm-security), but the archive mirror that this build
# reaches lists that source version without serving its files; 10.11.19 is the
# pin to move to where it does.
mariadb_version=1:10.11.18-0+deb12u1
declare -A static_pins=(
  [libssl-dev]=3.0.19-1~deb12u2              # libssl.a, libcrypto.a
  [zlib1g-dev]=1:1.2.13.dfsg-1               # libz.a
  [libmariadb-dev]=1:10.11.19-0+deb12u1      # Connector/C's licence text, the dynamic build's library
  [libc-ares-dev]=1.18.1-3                   # libcares.a
  [libnghttp2-dev]=1.52.0-1+deb12u3          # libnghttp2.a
  [libarchive-dev]=3.6.2-1+deb12u5           # libarchive.a
)

stale=()
for package in "${!static_pins[@]}"; do
  installed=$(dpkg-query -W -f='${Version}' "$package" 2>/dev/null || true)
  [[ $installed == "${static_pins[$package]}" ]] ||
    stale+=("$package: pinned ${static_pins[$package]}, installed ${installed:-none}")
done
if [[ ${#stale[@]} -ne 0 ]]; then
  echo "release-libs.sh: the static archives are not at their pinned versions (scripts/release-libs.sh):" >&2
  printf '  %s\n' "${stale[@]}" >&2
  exit 1
fi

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
  local prefix=$1
  # Debian's last two patches rename the library for its GnuTLS and NSS builds;
  # its OpenSSL build takes them off again, and so does this one.
  patch -R -s -p1 <debian/patches/99_nss.patch
  patch -R -s -p1 <debian/patches/90_gnutls.patch
  autoreconf -fi
  CFLAGS="$(build_flags CFLAGS) -DCURL_PATCHSTAMP=\\\"$curl_version\\\"" \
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

# Prints the cache key of a library: its version, its options, the pins of the
# archives it builds against and its build steps.
key_of() {
  local version=$1 steps=$3
  local -n options=$2
  (
    echo "$version"
    printf '%s\n' "${options[@]}"
    for package in "${!static_pins[@]}"; do echo "$package=${static_pins[$package]}"; done | sort
    declare -f build_flags "$steps"
  ) | sha256sum | cut -c1-16
}

# Fetches Debian's source package $2 at version $3 and builds it with $4 into
# CACHE/$1-VERSION-KEY, unless that prefix is complete already; prints the prefix.
build_library() {
  local name=$1 package=$2 version=$3 steps=$4 options=$5 key prefix work status
  key=$(key_of "$version" "$options" "$steps")
  prefix=$cache/$name-${version#*:}-$key
  if [[ -f $prefix/.complete ]]; then
    echo "$prefix"
    return 0
  fi
  work=$cache/work-$name-$key
  rm -rf "$work" "$prefix"
  mkdir -p "$work"
  "$root/scripts/apt-source.sh" "$cache/apt" "$work" "$package" "$version" >&2
  echo "building $name $version into $prefix" >&2
  # A subshell of its own, so that its first failing command ends it.
  set +e
  (
    set -e
    cd "$(echo "$work/$package"-*/)"
    SOURCE_DATE_EPOCH=$(dpkg-parsechangelog -STimestamp)
    "$steps" "$prefix"
  ) >"$work/build.log" 2>&1
  status=$?
  set -e
  if [[ $status -ne 0 ]]; then
    tail -40 "$work/build.log" >&2
    echo "release-libs.sh: the build of $name failed; the whole log: $work/build.log" >&2
    exit 1
  fi
  touch "$prefix/.complete"
  rm -rf "$work"
  echo "$prefix"
}

build_library curl curl "$curl_version" build_curl curl_options
build_library mariadb-connector-c mariadb "$mariadb_version" build_mariadb mariadb_options
