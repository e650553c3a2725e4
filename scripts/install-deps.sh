#!/usr/bin/env bash
# Installs from Debian's packages whatever the installer's build, its tests and
# its demonstration need and the machine lacks. Never starts a system service.
set -euo pipefail
# shellcheck source=scripts/apt.sh
source "$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/apt.sh"

install_missing_packages \
  cmake ninja-build g++ pkg-config git dpkg-dev file \
  libmariadb-dev libcurl4-openssl-dev nlohmann-json3-dev \
  libgtest-dev libgmock-dev libcpp-httplib-dev libssl-dev openssl ca-certificates \
  mariadb-server mariadb-client \
  util-linux iproute2 procps \
  docker.io busybox-static dnsmasq-base \
  libc-ares-dev libnghttp2-dev make autoconf automake libtool xz-utils rpm lintian \
  libarchive-dev python3-jsonschema \
  ansible ansible-lint openssh-server openssh-client faketime
