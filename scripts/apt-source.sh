#!/usr/bin/env bash
# Fetches one Debian source package, at exactly the given version, through apt:
# apt checks the signed Release file of the archive and every file's hash, as
# for a binary package. The deb-src entries are derived from this machine's
# own apt sources (same archives, suites, components and keys, Types deb-src)
# into a private apt state under STATE, so the system's apt setup is untouched.
#
#   scripts/apt-source.sh STATE DEST PACKAGE VERSION
#   scripts/apt-source.sh --list STATE PACKAGE
#
# The first form fetches exactly VERSION; the source tree ends up unpacked,
# Debian's patches applied, in DEST/PACKAGE-*. The second prints the versions
# that the archives list today (the suite and its security and point-release
# updates), newest first.
set -euo pipefail
list=0
if [[ ${1:-} == --list && $# -eq 3 ]]; then
  list=1 state=$2 package=$3 dest= version=
elif [[ $# -eq 4 && $1 != -* ]]; then
  state=$1 dest=$2 package=$3 version=$4
else
  echo "usage: scripts/apt-source.sh STATE DEST PACKAGE VERSION | --list STATE PACKAGE" >&2
  exit 2
fi
mkdir -p "$state/lists/partial" "$state/archives/partial" "$state/sources.list.d" ${dest:+"$dest"}
state=$(cd "$state" && pwd)

# deb822 files: each stanza whose Types has deb gets deb-src instead.
sources=$state/sources.list.d/derived-src.sources
: >"$sources"
for file in /etc/apt/sources.list.d/*.sources; do
  [[ -e $file ]] || continue
  awk '
    BEGIN { RS = ""; ORS = "\n\n" }
    {
      n = split($0, lines, "\n"); out = ""; binary = 0; enabled = 1
      for (i = 1; i <= n; i++) {
        line = lines[i]
        if (line ~ /^#/) continue
        if (line ~ /^Types:/) { if (line ~ /[ \t]deb([ \t]|$)/) binary = 1; line = "Types: deb-src" }
        if (line ~ /^Enabled:[ \t]*no/) enabled = 0
        out = out line "\n"
      }
      if (binary && enabled) print out
    }' "$file" >>"$sources"
done
# One-line sources: "deb [options] URI SUITE COMPONENT..." becomes "deb-src ...".
oneline=$state/sources.list.d/derived-src.list
: >"$oneline"
for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
  [[ -e $file ]] || continue
  sed -n 's/^[[:space:]]*deb[[:space:]]/deb-src /p' "$file" >>"$oneline"
done
if [[ ! -s $sources && ! -s $oneline ]]; then
  echo "apt-source.sh: no deb entries in this machine's apt sources to derive deb-src entries from" >&2
  exit 1
fi

apt_options=(
  -o "Dir::Etc::SourceList=/dev/null"
  -o "Dir::Etc::SourceParts=$state/sources.list.d"
  -o "Dir::State::Lists=$state/lists"
  -o "Dir::Cache::Archives=$state/archives"
  -o "Dir::Cache::pkgcache=" -o "Dir::Cache::srcpkgcache="
  -o "APT::Sandbox::User=root"
)
apt-get "${apt_options[@]}" -q update >"$state/update.log" 2>&1 || {
  cat "$state/update.log" >&2
  exit 1
}
if [[ $list == 1 ]]; then
  mapfile -t listed < <(apt-cache "${apt_options[@]}" showsrc --only-source "$package" 2>/dev/null |
    sed -n 's/^Version: //p' | sort -u)
  # Newest first, in dpkg's own order of versions.
  sorted=()
  for listed_version in "${listed[@]}"; do
    for ((i = ${#sorted[@]}; i > 0; i--)); do
      dpkg --compare-versions "$listed_version" gt "${sorted[i - 1]}" || break
      sorted[i]=${sorted[i - 1]}
    done
    sorted[i]=$listed_version
  done
  [[ ${#sorted[@]} -gt 0 ]] || {
    echo "apt-source.sh: the archives list no source package $package" >&2
    exit 1
  }
  printf '%s\n' "${sorted[@]}"
  exit 0
fi
cd "$dest"
apt-get "${apt_options[@]}" -q --only-source source "$package=$version" >"$state/source-$package.log" 2>&1 || {
  cat "$state/source-$package.log" >&2
  echo "apt-source.sh: $package $version is not served by the archives" >&2
  exit 1
}
