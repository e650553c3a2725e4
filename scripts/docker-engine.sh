#!/usr/bin/env bash
# A private Docker engine for the tests and the demonstration, never the host's
# own service.
#   scripts/docker-engine.sh start DIR   start dockerd with everything under DIR,
#                                        print the DOCKER_HOST value to use
#   scripts/docker-engine.sh stop DIR    remove its containers, stop it, and put
#                                        the host back as it was before start
# Installs Debian's docker.io when missing, without starting the host's service.
# The engine keeps its data root, exec root, pid file, socket, trust key and
# containerd under DIR, never reads /etc/docker/daemon.json, uses the vfs
# storage driver and the cgroupfs cgroup driver (its cgroups under a parent of
# its own), leaves iptables alone, and attaches containers to a bridge of its
# own (never docker0): ports that a container publishes are served by
# docker-proxy on 127.0.0.1 only, never on the host's other addresses. dockerd
# turns ip_forward on while it runs; stop puts back the value found at start.
# Every start is a fresh engine (a leftover one in DIR is stopped and its images
# dropped). Everything but the DOCKER_HOST value is written to standard error.
set -euo pipefail
# shellcheck source=scripts/apt.sh
source "$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/apt.sh"

dockerd_bin=/usr/sbin/dockerd
# The engine's own client (docker.io's or docker-ce's), not whichever docker
# comes first on PATH: a machine image may carry another release's there.
docker_bin=/usr/bin/docker

usage() {
  echo "usage: $0 start DIR | stop DIR" >&2
  exit 2
}

say() { echo "docker-engine: $*" >&2; }

as_engine() { DOCKER_HOST="unix://$dir/docker.sock" "$docker_bin" "$@"; }

install_engine() {
  # Whatever engine the host has (docker.io or docker-ce), when it has one.
  if [ -x "$dockerd_bin" ] && [ -x "$docker_bin" ]; then
    return 0
  fi
  install_missing_packages docker.io
}

# When PID started, in clock ticks since boot (field 22 of /proc/PID/stat);
# empty when there is no such process. A PID and its start time name one
# process for good: a PID that the kernel hands out again starts later.
start_time() {
  awk '{ sub(/^.*\) /, ""); print $20 }' "/proc/$1/stat" 2>/dev/null || true
}

# Kills PID with SIGNAL if it is still the process that started at STARTED.
kill_recorded() {
  local signal=$1 pid=$2 started=$3
  [ -n "$started" ] && [ "$(start_time "$pid")" = "$started" ] || return 0
  kill "-$signal" "$pid" 2>/dev/null || true
}

# PIDs of all descendants of PID, from the parent PID of every process.
descendants() {
  ps -e -o pid=,ppid= | awk -v root="$1" '
    { parent[$1] = $2 }
    END {
      for (p in parent) {
        q = parent[p]
        while (q != "" && q != 0 && q != root) q = parent[q]
        if (q == root) print p
      }
    }'
}

# The engine's processes as "PID START" lines: the descendants of dockerd
# (containerd, docker-proxy), and the processes whose PIDs the engine wrote
# under its exec root (containerd.pid, each container's shim.pid and init.pid: the shims
# leave dockerd's tree). Only those that started after dockerd (at ENGINE_START).
engine_processes() {
  local dockerd=$1 engine_start=$2 p started
  {
    [ -z "$dockerd" ] || descendants "$dockerd"
    # Under the exec root, outside the containers' root file systems.
    find "$dir/exec" -maxdepth 6 -name rootfs -prune -o \
      \( -name containerd.pid -o -name shim.pid -o -name init.pid \) -type f -exec cat {} + \
      2>/dev/null || true
  } | sort -un | while read -r p; do
    [[ "$p" =~ ^[0-9]+$ ]] || continue
    started=$(start_time "$p")
    if [ -n "$started" ] && [ "$started" -ge "$engine_start" ]; then
      echo "$p $started"
    fi
  done
}

# Waits up to TENTHS tenths of a second for PID to end; a zombie has ended.
wait_gone() {
  local pid=$1 tenths=$2 i=0 state
  while state=$(awk '{ sub(/^.*\) /, ""); print $1 }' "/proc/$pid/stat" 2>/dev/null) &&
    [ -n "$state" ] && [ "$state" != Z ]; do
    i=$((i + 1))
    [ "$i" -le "$tenths" ] || return 1
    sleep 0.1
  done
}

unmount_under() {
  local target
  # Deepest first; mountinfo escapes blanks and backslashes as octal.
  awk '{ print $5 }' /proc/self/mountinfo | while read -r target; do
    target=$(printf '%b' "$target")
    case "$target" in "$dir" | "$dir"/*) echo "$target" ;; esac
  done | sort -r | while read -r target; do
    umount "$target" 2>/dev/null || umount -l "$target" 2>/dev/null ||
      say "could not unmount $target"
  done
}

stop_engine() {
  # engine.pid: dockerd's PID and start time, as start recorded them.
  local pid="" started="" alive=0 engine_start=0 p recorded processes=()
  if [ -f "$dir/engine.pid" ]; then
    read -r pid started <"$dir/engine.pid" || true
  fi
  if [ -n "$pid" ] && [ -n "$started" ]; then
    engine_start=$started
    [ "$(start_time "$pid")" != "$started" ] || alive=1
  fi

  if [ "$alive" -eq 1 ] && as_engine info >/dev/null 2>&1; then
    local ids
    ids=$(as_engine ps -aq)
    # shellcheck disable=SC2086
    [ -z "$ids" ] || as_engine rm -f $ids >/dev/null 2>&1 ||
      say "could not remove every container"
  fi
  if [ -n "$pid" ]; then
    # Taken while dockerd still runs: its children are reparented once it ends.
    mapfile -t processes < <(engine_processes "$([ "$alive" -eq 0 ] || echo "$pid")" "$engine_start")
  fi
  if [ "$alive" -eq 1 ]; then
    kill -TERM "$pid" 2>/dev/null || true
    if ! wait_gone "$pid" 300; then
      say "dockerd (pid $pid) did not stop in 30 s, killing it"
      kill_recorded KILL "$pid" "$started"
      wait_gone "$pid" 50 || true
    fi
  fi

  # Whatever is still running of this engine: its containerd, shims, proxies.
  for recorded in "${processes[@]}"; do
    # shellcheck disable=SC2086 # "PID START"
    kill_recorded KILL $recorded
  done
  for recorded in "${processes[@]}"; do
    p=${recorded%% *}
    [ "$(start_time "$p")" = "${recorded#* }" ] || continue
    wait_gone "$p" 50 || say "process $p is still running"
  done

  # The engine's cgroup: processes of its containers that outlived their shim
  # (after dockerd was killed) are ended here, then the cgroups are removed.
  if [ -f "$dir/cgroup-parent" ]; then
    local parent cgroups
    parent=$(cat "$dir/cgroup-parent")
    cgroups=$(find /sys/fs/cgroup/"$parent" /sys/fs/cgroup/*/"$parent" -maxdepth 0 -type d 2>/dev/null || true)
    if [ -n "$cgroups" ]; then
      # shellcheck disable=SC2086
      for p in $(find $cgroups -name cgroup.procs -exec cat {} + 2>/dev/null | sort -u); do
        kill -KILL "$p" 2>/dev/null || true
        wait_gone "$p" 50 || say "process $p is still running"
      done
      # shellcheck disable=SC2086
      find $cgroups -depth -type d -exec rmdir {} + 2>/dev/null || true
    fi
    if [ -n "$(find /sys/fs/cgroup/"$parent" /sys/fs/cgroup/*/"$parent" -maxdepth 0 2>/dev/null)" ]; then
      say "could not remove every cgroup named $parent"
    else
      rm -f "$dir/cgroup-parent"
    fi
  fi

  unmount_under

  if [ -f "$dir/bridge" ]; then
    local bridge
    bridge=$(cat "$dir/bridge")
    ! ip link show "$bridge" >/dev/null 2>&1 || ip link delete "$bridge" || true
    rm -f "$dir/bridge"
  fi
  if [ -f "$dir/ip_forward" ]; then
    cat "$dir/ip_forward" >/proc/sys/net/ipv4/ip_forward
    rm -f "$dir/ip_forward"
  fi

  # Host paths that dockerd, its containerd or the shims made and that were not
  # there before: sockets that nothing listens on any more and empty folders.
  if [ -f "$dir/made-paths" ]; then
    local socket
    while read -r made; do
      [ -d "$made" ] || continue
      while read -r socket; do
        grep -qF " $socket" /proc/net/unix || rm -f "$socket"
      done < <(find "$made" -type s)
      find "$made" -depth -type d -empty -delete 2>/dev/null || true
    done <"$dir/made-paths"
    rm -f "$dir/made-paths"
  fi
  rm -f "$dir/engine.pid" "$dir/dockerd.pid" "$dir/docker.sock"
}

# A /24 on 172.31.0.0/16 that no route of the host covers, for the bridge.
free_subnet() {
  local start n i
  start=$(($(printf '%s' "$dir" | cksum | cut -d' ' -f1) % 256))
  for i in $(seq 0 255); do
    n=$(((start + i) % 256))
    if [ -z "$(ip -4 route show match "172.31.$n.1" | grep -v '^default' || true)" ]; then
      echo "172.31.$n"
      return 0
    fi
  done
  say "no free /24 in 172.31.0.0/16 for the engine's bridge"
  return 1
}

start_engine() {
  install_engine
  stop_engine
  # Every start is a fresh engine: no image or container of an earlier one.
  rm -rf "${dir:?}/data" "$dir/exec" "$dir/docker.sock"

  cat /proc/sys/net/ipv4/ip_forward >"$dir/ip_forward"
  : >"$dir/made-paths"
  local made
  for made in /run/docker /run/containerd /opt/containerd; do
    [ -e "$made" ] || echo "$made" >>"$dir/made-paths"
  done

  local bridge subnet
  bridge=zvk$(printf '%s' "$dir" | cksum | cut -d' ' -f1 | xargs printf '%08x' | cut -c1-8)
  subnet=$(free_subnet)
  echo "$bridge" >"$dir/bridge"
  echo "$bridge" >"$dir/cgroup-parent"
  ip link add name "$bridge" type bridge
  ip addr add "$subnet.1/24" dev "$bridge"
  ip link set "$bridge" up

  printf '{"deprecated-key-path": "%s/key.json"}\n' "$dir" >"$dir/daemon.json"
  setsid "$dockerd_bin" \
    --config-file "$dir/daemon.json" \
    --data-root "$dir/data" \
    --exec-root "$dir/exec" \
    --pidfile "$dir/dockerd.pid" \
    -H "unix://$dir/docker.sock" \
    --storage-driver=vfs \
    --exec-opt native.cgroupdriver=cgroupfs \
    --iptables=false \
    --ip6tables=false \
    --ip-masq=false \
    --bridge="$bridge" \
    --userland-proxy=true \
    --ip=127.0.0.1 \
    --cgroup-parent="/$bridge" \
    </dev/null >"$dir/dockerd.log" 2>&1 &
  local pid=$!
  # Recorded with its start time, so that stop never signals another process
  # that happens to get the PID later.
  echo "$pid $(start_time "$pid")" >"$dir/engine.pid"

  local i=0
  until as_engine info >/dev/null 2>&1; do
    if ! kill -0 "$pid" 2>/dev/null; then
      say "dockerd exited; the end of $dir/dockerd.log:"
      tail -n 20 "$dir/dockerd.log" >&2
      stop_engine
      exit 1
    fi
    i=$((i + 1))
    if [ "$i" -gt 600 ]; then
      say "dockerd did not answer within 60 s; see $dir/dockerd.log"
      stop_engine
      exit 1
    fi
    sleep 0.1
  done
  echo "unix://$dir/docker.sock"
}

[ $# -eq 2 ] || usage
[ "$(id -u)" -eq 0 ] || { say "must run as root"; exit 1; }
command=$1
dir=$2
case "$command" in
start)
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  case "$dir" in
  *'"'* | *\\* | *[[:space:]]*)
    say "the directory path may not hold quotes, backslashes or blanks: $dir"
    exit 1
    ;;
  esac
  # Unix socket paths are limited to 108 bytes; containerd's is the longest.
  if [ $((${#dir} + 40)) -gt 107 ]; then
    say "directory path too long for the engine's sockets: $dir"
    exit 1
  fi
  start_engine
  ;;
stop)
  [ -d "$dir" ] || exit 0
  dir=$(cd "$dir" && pwd)
  stop_engine
  ;;
*) usage ;;
esac
