#!/usr/bin/env bash
# The real-engine end-to-end tests' fixture, run by CTest before and after them:
#   docker_engine_fixture.sh start DIR   a private engine (its DOCKER_HOST value in
#                                        DIR/docker-host) and the image archive
#                                        DIR/quorvel_local_2.3.tgz, with
#                                        DIR/quorvel_local_2.4.tgz (served too) and
#                                        DIR/quorvel_local_2.5.tgz (never answers)
#                                        for the upgrade
#   docker_engine_fixture.sh stop DIR    the engine stopped, the host as before
# The engine's own directory is a short one under /tmp named after DIR: its
# sockets must fit the length limit of a socket path wherever the build lies.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
command=${1:?usage: docker_engine_fixture.sh start|stop DIR}
dir=${2:?usage: docker_engine_fixture.sh start|stop DIR}
engine=/tmp/zvk-engine.$(printf '%s' "$dir" | md5sum | cut -c1-8)

case "$command" in
start)
  mkdir -p "$dir"
  host=$("$root/scripts/docker-engine.sh" start "$engine")
  printf '%s\n' "$host" >"$dir/docker-host"  # for the tests
  echo "engine: $(DOCKER_HOST=$host /usr/bin/docker version --format '{{.Server.Version}}') at $host"
  rm -f "$dir"/quorvel_local_2.[345].tgz
  build_archive() { DOCKER_HOST=$host PATH=/usr/bin:/bin:/usr/sbin:/sbin "$root/scripts/make-image-archive.sh" "$@"; }
  if ! build_archive 2.3 "$dir/quorvel_local_2.3.tgz" || ! build_archive 2.4 "$dir/quorvel_local_2.4.tgz" ||
    ! build_archive 2.5 "$dir/quorvel_local_2.5.tgz" --silent; then
    "$root/scripts/docker-engine.sh" stop "$engine"
    exit 1
  fi
  ;;
stop)
  "$root/scripts/docker-engine.sh" stop "$engine"
  rm -rf "$dir"
  ;;
*)
  echo "usage: docker_engine_fixture.sh start|stop DIR" >&2
  exit 2
  ;;
esac
