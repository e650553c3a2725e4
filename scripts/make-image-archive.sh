#!/usr/bin/env bash
# Builds, without any registry, the image archive that the download site serves:
#   scripts/make-image-archive.sh VERSION OUT_FILE [--silent]
# The image quorvel_local_VERSION is a root file system holding only a static
# busybox whose default command serves a stand-in page of the statistics
# system with `busybox httpd` on port 80. It is imported into the Docker engine
# that DOCKER_HOST names (a running engine is required, e.g. the one of
# scripts/docker-engine.sh), saved with `docker save`, gzip-compressed to
# OUT_FILE, and then removed from that engine again, so that a later
# `docker load -i OUT_FILE` really loads it. With --silent the image's command
# serves nothing: it only waits, so that its web interface never answers (a
# version that fails its health check).
set -euo pipefail
# shellcheck source=scripts/apt.sh
source "$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/apt.sh"

if [ $# -ne 2 ] && { [ $# -ne 3 ] || [ "$3" != --silent ]; }; then
  echo "usage: $0 VERSION OUT_FILE [--silent]" >&2
  exit 2
fi
version=$1
out=$2
command='["/bin/busybox", "httpd", "-f", "-p", "80", "-h", "/www"]'
if [ $# -eq 3 ]; then command='["/bin/busybox", "sleep", "2147483647"]'; fi
image=quorvel_local_$version

say() { echo "make-image-archive: $*" >&2; }

if [ -z "${DOCKER_HOST:-}" ]; then
  say "DOCKER_HOST is not set; start an engine first (scripts/docker-engine.sh start DIR)"
  exit 1
fi
if ! docker info >/dev/null 2>&1; then
  say "no Docker engine answers at $DOCKER_HOST"
  exit 1
fi

busybox=/bin/busybox
install_missing_packages busybox-static
if ! { ldd "$busybox" 2>&1 || true; } | grep -q 'not a dynamic executable'; then
  say "$busybox is not statically linked"
  exit 1
fi

work=$(mktemp -d /tmp/zorvak-image.XXXXXX)
trap 'rm -rf "$work"' EXIT
root=$work/root
mkdir -p "$root/bin" "$root/www" "$root/tmp" "$root/etc" "$root/var/www/html/public/user"
cp "$busybox" "$root/bin/busybox"
ln -s busybox "$root/bin/sh"
chmod 1777 "$root/tmp"
printf 'root:x:0:0:root:/:/bin/sh\n' >"$root/etc/passwd"
printf 'root:x:0:\n' >"$root/etc/group"
cat >"$root/www/index.html" <<EOF
<!DOCTYPE html>
<html lang="ru">
<head><meta charset="utf-8"><title>Zorvak statistics stand-in page</title></head>
<body>
<h1>Zorvak statistics stand-in page</h1>
<p>$image</p>
</body>
</html>
EOF

tar -C "$root" --numeric-owner --owner=0 --group=0 -cf - . |
  docker import \
    --change "CMD $command" \
    --change 'EXPOSE 80' \
    - "$image" >/dev/null

mkdir -p "$(dirname "$out")"
docker save "$image" | gzip -n >"$out.part"
mv -f "$out.part" "$out"
docker rmi "$image" >/dev/null
say "wrote $out ($(stat -c %s "$out") bytes)"
