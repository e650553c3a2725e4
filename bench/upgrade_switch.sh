#!/usr/bin/env bash
# The switch of an upgrade measured from the web interface's side: how long
# http://127.0.0.1:8768/ gives no 2xx/3xx answer (polled every 50 ms,
# bench/web_poller.py) while
#   A. the built installer's --upgrade --answers switches 2.3 to 2.4 (its
#      database steps and image load come before anything is stopped), and
#   B. the limit: a plain `docker stop` of 2.3 and `docker run` of 2.4 with
#      the run's arguments, both images loaded beforehand;
# interleaved (A, B, A, B, ...) BENCH_ROUNDS times on a private engine
# (scripts/docker-engine.sh) with image archives built offline
# (scripts/make-image-archive.sh), the vendor's services served by the test
# build's zorvak-standin and a MariaDB of scripts/test-mariadb.sh. Prints one
# line a round and the medians. Goal: A within 1 s of B.
# Environment: ZORVAK_TEST_BUILD (a test build: scripts/configure-test-build.sh,
# whose stand-in port the standin takes), BENCH_ROUNDS=5, BENCH_DB_PORT=33992.
# Port 8768 on loopback is held during the run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${ZORVAK_TEST_BUILD:?a test build (scripts/configure-test-build.sh)}
rounds=${BENCH_ROUNDS:-5}
db_port=${BENCH_DB_PORT:-33992}
installer=$build/zorvak-installer
standin=$build/tests/standin/zorvak-standin
work=$(mktemp -d /tmp/zorvak-switch-bench.XXXXXX)
engine=/tmp/zvk-bench-engine.$$
standin_pid=""

cleanup() {
  [ -z "$standin_pid" ] || kill "$standin_pid" 2>/dev/null || true
  "$root/scripts/docker-engine.sh" stop "$engine" >/dev/null 2>&1 || true
  "$root/scripts/test-mariadb.sh" stop "$work/db" >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

export DOCKER_HOST
DOCKER_HOST=$("$root/scripts/docker-engine.sh" start "$engine")
for version in 2.3 2.4; do
  "$root/scripts/make-image-archive.sh" "$version" "$work/quorvel_local_$version.tgz"
done
"$root/scripts/test-mariadb.sh" start "$work/db" "$db_port" >&2
mkdir -p "$work/bin" "$work/records"
ln -s "$(command -v docker)" "$work/bin/docker"

serve() {  # the vendor names VERSION
  [ -z "$standin_pid" ] || { kill "$standin_pid"; wait "$standin_pid" 2>/dev/null || true; }
  "$standin" --customer F12345 --version "$1" --archive "$work/quorvel_local_$1.tgz" \
    >"$work/standin.log" 2>&1 &
  standin_pid=$!
  for _ in $(seq 100); do grep -q serving "$work/standin.log" && return 0; sleep 0.05; done
  echo "zorvak-standin did not start" >&2
  exit 1
}

clean_engine() {
  docker rm -f $(docker ps -aq) >/dev/null 2>&1 || true
  docker rmi -f quorvel_local_2.3 quorvel_local_2.4 >/dev/null 2>&1 || true
}

wait_healthy() {
  for _ in $(seq 600); do
    curl -fsS -o /dev/null --max-time 0.5 http://127.0.0.1:8768/ 2>/dev/null && return 0
    sleep 0.05
  done
  echo "the web interface did not come up" >&2
  tail -c 3000 "$work/install.log" "$work/standin.log" >&2 2>/dev/null || true
  exit 1
}

# The installer's answers for database NAME.
answers() {
  printf 'zorvak_id=F12345\ndb_host=127.0.0.1\ndb_port=%s\ndb_name=%s\ndb_user=zorvak_test\nrecordings=%s\n' \
    "$db_port" "$1" "$work/records" >"$work/answers"
  printf 'Zt-pass-1\n' >"$work/password"
  chmod 600 "$work/password"
}

installer_round() {  # appends the unavailability in ms to $work/a
  local round=$1
  clean_engine
  mariadb -h127.0.0.1 -P"$db_port" -uzorvak_test -pZt-pass-1 -e "CREATE DATABASE bench_$round" >&2
  answers "bench_$round"
  serve 2.3
  (cd "$work" && PATH=$work/bin:/usr/bin:/bin "$installer" --answers "$work/answers" \
    --db-password-file "$work/password") >"$work/install.log" 2>&1 </dev/null
  wait_healthy
  serve 2.4
  python3 "$root/bench/web_poller.py" >"$work/gap" &
  local poller=$!
  sleep 0.5
  (cd "$work" && PATH=$work/bin:/usr/bin:/bin "$installer" --upgrade --answers "$work/answers" \
    --db-password-file "$work/password") >"$work/upgrade.log" 2>&1 </dev/null
  sleep 0.5
  kill -TERM "$poller"
  wait "$poller"
  grep -q "complete, exit status 0" "$work/zorvak-installer.log" || {
    echo "the upgrade failed" >&2
    tail -c 3000 "$work/upgrade.log" >&2
    exit 1
  }
  cat "$work/gap" >>"$work/a"
}

plain_round() {  # appends the unavailability in ms to $work/b
  clean_engine
  docker load -i "$work/quorvel_local_2.3.tgz" >/dev/null
  docker load -i "$work/quorvel_local_2.4.tgz" >/dev/null
  local volume="$work/records:/var/www/html/public/user/F12345/some/path/to/files/"
  docker run --name=quorvel_local_2.3 -p 8768:80 -v "$volume" --restart=always -d quorvel_local_2.3 >/dev/null
  wait_healthy
  python3 "$root/bench/web_poller.py" >"$work/gap" &
  local poller=$!
  sleep 0.5
  docker stop quorvel_local_2.3 >/dev/null
  docker run --name=quorvel_local_2.4 -p 8768:80 -v "$volume" --restart=always -d quorvel_local_2.4 >/dev/null
  wait_healthy
  sleep 0.5
  kill -TERM "$poller"
  wait "$poller"
  cat "$work/gap" >>"$work/b"
}

median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

: >"$work/a"
: >"$work/b"
for round in $(seq "$rounds"); do
  installer_round "$round"
  plain_round
  echo "round $round: installer --upgrade $(tail -1 "$work/a") ms," \
    "docker stop + docker run $(tail -1 "$work/b") ms"
done
clean_engine
echo "median: installer --upgrade $(median <"$work/a") ms, docker stop + docker run $(median <"$work/b") ms"
