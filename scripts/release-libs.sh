#!/usr/bin/env bash
# The static libraries of the release build. Debian's own static archives serve
# where they are usable (OpenSSL, zlib, MariaDB Connector/C, c-ares, nghttp2):
# their -dev packages must be at the pinned versions. libcurl is built from
# Debian's source package at its pinned version, with only what the installer
# uses: HTTPS through OpenSSL, HTTP/1.1 and HTTP/2, proxies, the c-ares resolver.
#
#   scripts/release-libs.sh CACHE
#
# Builds into CACHE (kept between builds; a build whose pins and options are
# already there is taken as it is) and prints the prefix holding lib/libcurl.a,
# include/curl and lib/pkgconfig/libcurl.pc.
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
declare -A static_pins=(
  [libssl-dev]=3.0.19-1~deb12u2              # libssl.a, libcrypto.a
  [zlib1g-dev]=1:1.2.13.dfsg-1               # libz.a
  [libmariadb-dev]=1:10.11.19-0+deb12u1      # libmariadb.a (Connector/C)
  [libc-ares-dev]=1.18.1-3                   # libcares.a
  [libnghttp2-dev]=1.52.0-1+deb12u3          # libnghttp2.a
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
key=$( (
  echo "$curl_version"
  printf '%s\n' "${curl_options[@]}"
  for package in "${!static_pins[@]}"; do echo "$package=${static_pins[$package]}"; done | sort
  cat "$0"
) | sha256sum | cut -c1-16)
prefix=$cache/curl-$curl_version-$key
if [[ -f $prefix/lib/libcurl.a && -f $prefix/.complete ]]; then
  echo "$prefix"
  exit 0
fi

work=$cache/work-$key
rm -rf "$work" "$prefix"
mkdir -p "$work"
"$root/scripts/apt-source.sh" "$cache/apt" "$work" curl "$curl_version" >&2
source_dir=$(echo "$work"/curl-*/)
cd "$source_dir"
# Debian's last two patches rename the library for its GnuTLS and NSS builds; its
# OpenSSL build takes them off again, and so does this one.
patch -R -s -p1 <debian/patches/99_nss.patch
patch -R -s -p1 <debian/patches/90_gnutls.patch

export SOURCE_DATE_EPOCH
SOURCE_DATE_EPOCH=$(dpkg-parsechangelog -STimestamp)
build_flags() { DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get "$1"; }
echo "building libcurl $curl_version into $prefix" >&2
{
  autoreconf -fi
  CFLAGS="$(build_flags CFLAGS) -DCURL_PATCHSTAMP=\\\"$curl_version\\\"" \
    CPPFLAGS="$(build_flags CPPFLAGS)" LDFLAGS="$(build_flags LDFLAGS)" \
    ./configure --prefix="$prefix" "${curl_options[@]}"
  make -j2 -C lib
  make -C lib install
  make -C include install
  make install-pkgconfigDATA
  install -D -m 644 COPYING "$prefix/share/licenses/curl/COPYING"
} >"$work/build.log" 2>&1 || {
  tail -40 "$work/build.log" >&2
  echo "release-libs.sh: libcurl's build failed; the whole log: $work/build.log" >&2
  exit 1
}
touch "$prefix/.complete"
cd "$cache"
rm -rf "$work"
echo "$prefix"
