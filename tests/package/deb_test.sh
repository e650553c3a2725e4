#!/usr/bin/env bash
# Builds the Debian package from the build tree, checks what it declares, unpacks it
# into a throwaway root and runs the installer from there as far as the Docker check.
set -euo pipefail
build=${1:?usage: deb_test.sh BUILD_DIR}
work=$(mktemp -d /tmp/zorvak-deb.XXXXXX)
trap 'rm -rf "$work"' EXIT

(cd "$work" && cpack -G DEB --config "$build/CPackConfig.cmake" >cpack.log 2>&1) || {
  cat "$work/cpack.log"; exit 1; }
deb=$(ls "$work"/*.deb)
echo "package: $(basename "$deb")"

fail() { echo "FAIL: $*"; exit 1; }
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for lib in libc6 libstdc++6 libmariadb3 libcurl4; do
  grep -q "$lib" <<<"$depends" || fail "Depends does not name $lib"
done
dpkg-deb -c "$deb" | grep -q ' ./usr/bin/zorvak-installer$' || fail "no /usr/bin/zorvak-installer"

dpkg-deb -x "$deb" "$work/root"
mkdir "$work/empty-path"
set +e
env -i PATH="$work/empty-path" "$work/root/usr/bin/zorvak-installer" <<<'' \
  >"$work/out" 2>"$work/err"
status=$?
set -e
[ "$status" -eq 1 ] || fail "exit status $status, expected 1"
grep -q 'Вас приветствует установщик' "$work/out" || fail "no greeting: $(cat "$work/out")"
grep -q 'Не найден docker!' "$work/out" || fail "no Docker warning: $(cat "$work/out")"
grep -q 'executable file not found in \$PATH' "$work/err" || fail "no fatal line: $(cat "$work/err")"
echo "ok: the packaged installer runs as far as the Docker check"
