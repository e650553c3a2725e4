# shellcheck shell=bash
# Sourced (bash) by every script that installs Debian packages:
#   install_missing_packages PACKAGE...
# installs those of the packages that are not installed yet;
#   upgrade_packages PACKAGE...
# brings those of the packages that are installed to the versions that the
# archives serve today, after reading the archives' lists anew.
# Both work as root (through sudo when not root), write apt's output to
# standard error and return apt's status. A package's install scripts must not
# start a service of the host (MariaDB, Docker, nginx): while installing,
# /usr/sbin/policy-rc.d denies every service start, unless a policy is already
# in place, and the one written here is removed again however the installation
# ends (success, failure, Ctrl-C).

install_missing_packages() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' ||
      missing+=("$p")
  done
  [ ${#missing[@]} -gt 0 ] || return 0
  _apt_install update "Installing: ${missing[*]}" "${missing[@]}"
}

upgrade_packages() {
  _apt_install update "" --only-upgrade "$@"
}

# _apt_install update|-  MESSAGE PACKAGE...: apt-get install of the packages,
# after apt-get update when the first argument says so; an empty message says
# only what apt-get itself reports as changed.
_apt_install() {
  local update=$1 message=$2
  shift 2
  # A subshell of its own: its traps neither replace nor outlive the caller's.
  (
    as_root=()
    [ "$(id -u)" -eq 0 ] || as_root=(sudo)
    policy=/usr/sbin/policy-rc.d
    own_policy=0
    # shellcheck disable=SC2317 # called by the trap
    remove_policy() { [ "$own_policy" -eq 0 ] || "${as_root[@]}" rm -f "$policy"; }
    trap remove_policy EXIT
    trap 'exit 130' INT
    trap 'exit 143' TERM
    trap 'exit 129' HUP
    if [ ! -e "$policy" ]; then
      own_policy=1 # before writing it: a policy half written is removed too
      printf '#!/bin/sh\nexit 101\n' | "${as_root[@]}" tee "$policy" >/dev/null || exit
      "${as_root[@]}" chmod 755 "$policy" || exit
    fi
    [ -z "$message" ] || echo "$message"
    if [ "$update" = update ]; then
      "${as_root[@]}" apt-get update -q || exit
    fi
    # Through env: sudo would drop DEBIAN_FRONTEND from the environment.
    "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q \
      --no-install-recommends -o DPkg::Lock::Timeout=300 "$@"
  ) >&2
}
