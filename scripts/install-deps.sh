#!/usr/bin/env bash
# Installs from Debian's packages whatever the installer's build, its tests and
# its demonstration need and the machine lacks. Never starts a system service.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config git dpkg-dev file
  libmariadb-dev libcurl4-openssl-dev nlohmann-json3-dev
  libgtest-dev libgmock-dev libcpp-httplib-dev libssl-dev openssl ca-certificates
  mariadb-server mariadb-client
  util-linux iproute2 procps
  docker.io busybox-static
  libc-ares-dev libnghttp2-dev make autoconf automake libtool xz-utils rpm lintian
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

as_root=()
[ "$(id -u)" -eq 0 ] || as_root=(sudo)

# A package's install scripts must not start the host's own MariaDB or Docker service:
# deny every service start while installing, unless a policy is already in place.
policy=/usr/sbin/policy-rc.d
own_policy=0
if [ ! -e "$policy" ]; then
  printf '#!/bin/sh\nexit 101\n' | "${as_root[@]}" tee "$policy" >/dev/null
  "${as_root[@]}" chmod 755 "$policy"
  own_policy=1
fi
cleanup() { [ "$own_policy" -eq 0 ] || "${as_root[@]}" rm -f "$policy"; }
trap cleanup EXIT

echo "Installing: ${missing[*]}"
"${as_root[@]}" apt-get update -q
DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
