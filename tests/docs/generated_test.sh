#!/usr/bin/env bash
# The manual page and the release's README are what scripts/make-docs.py makes
# of docs/administrator.md; the page passes man's own checks (lintian's too),
# and the README says where the log goes on one line, as the release's test greps it.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
python3 "$root/scripts/make-docs.py" check
warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$root/packaging/zorvak-installer.8" 2>&1 >/dev/null)
[[ -z $warnings ]] || { echo "man finds fault with packaging/zorvak-installer.8:"; echo "$warnings"; exit 1; }
grep -q 'zorvak-installer.log in the directory it was started from' "$root/packaging/README" ||
  { echo "packaging/README does not say on one line where the log goes"; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 "$root/scripts/make-docs.py" man --version 9.8.7 "$work/page.8"
head -1 "$work/page.8" | grep -q '"zorvak-installer 9.8.7"' || { echo "the page does not carry the version given"; exit 1; }
echo "the manual page and the README are made from docs/administrator.md"
