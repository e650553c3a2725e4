#!/usr/bin/env bash
# What the PBX's inserts wait on this machine when nothing of the installer's runs:
# the bench's writers (bench-cdr-writer, cdr 2, cel 6 and queue_log 1 of every 9
# inserts) into InnoDB tables of Asterisk's shape on a server of their own, each
# load for SECONDS, one after the other:
#   quiet  nothing else;
#   grow   a file grown by 1 MiB every 0.5 s, each growth synced (as a table's file
#          grows while a copy writes into it), removed at 200 MiB and begun again;
#   bulk   1.5 GB written to a file and synced, 5 s later deleted, 5 s later again
#          (a copy or an index build that writes and frees large files, at full speed).
# Prints, per load, the longest insert wait of each table and the inserts over 0.1 s.
#   bench/writers_floor.sh [RATE=20] [SECONDS=180]
# Builds nothing: run bench/run.sh once first for build/bench/bench-cdr-writer.
# Environment: BENCH_BUILD=build/bench  BENCH_FLOOR_PORT=33992
#   BENCH_DIRTY_PAGES_LWM=10 (as bench/run.sh sets it)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BENCH_BUILD:-$root/build/bench}
rate=${1:-20}
seconds=${2:-180}
port=${BENCH_FLOOR_PORT:-33992}
dir=$build/floor
writer=$build/bench-cdr-writer
[ -x "$writer" ] || { echo "no $writer: run bench/run.sh first" >&2; exit 1; }

load_pid=""
started=0
finish() {
  if [ -n "$load_pid" ]; then kill "$load_pid" 2>/dev/null || true; wait "$load_pid" 2>/dev/null || true; fi
  rm -f "$dir/load"
  if [ "$started" -eq 1 ]; then "$root/scripts/test-mariadb.sh" stop "$dir/db" || true; fi
}
trap finish EXIT

mkdir -p "$dir"
"$root/scripts/test-mariadb.sh" start "$dir/db" "$port"
started=1
admin() { mariadb --no-defaults --protocol=socket --socket="$dir/db/mariadbd.sock" -uroot "$@"; }
admin -e "SET GLOBAL innodb_buffer_pool_size = 1073741824;
  SET GLOBAL innodb_max_dirty_pages_pct_lwm = ${BENCH_DIRTY_PAGES_LWM:-10}"

run_load() {
  case $1 in
  quiet) ;;
  grow) (while :; do
      rm -f "$dir/load"
      for ((i = 0; i < 200; i++)); do
        dd if=/dev/zero of="$dir/load" bs=1M count=1 oflag=append conv=notrunc,fdatasync status=none
        sleep 0.5
      done
    done) &
    load_pid=$! ;;
  bulk) (while :; do
      dd if=/dev/zero of="$dir/load" bs=1M count=1500 conv=fdatasync status=none
      sleep 5
      rm -f "$dir/load"
      sleep 5
    done) &
    load_pid=$! ;;
  esac
}

for load in quiet grow bulk; do
  admin -e "DROP DATABASE IF EXISTS floor; CREATE DATABASE floor"
  cat "$root/tests/fixtures/asterisk_cdr.sql" "$root/bench/asterisk_cel_queue_log.sql" |
    sed 's/ENGINE=MyISAM/ENGINE=InnoDB/' | admin floor
  pids=()
  for entry in cdr:2 cel:6 queue_log:1; do
    table=${entry%%:*}
    each=$(awk -v r="$rate" -v s="${entry#*:}" 'BEGIN { printf "%.6g", r * s / 9 }')
    ZORVAK_TEST_DB_HOST=127.0.0.1 ZORVAK_TEST_DB_PORT=$port ZORVAK_TEST_DB_USER=zorvak_test \
      ZORVAK_TEST_DB_PASSWORD=Zt-pass-1 BENCH_DB=floor \
      "$writer" "$each" "$dir/$load-$table.log" "$table" >"$dir/$load-$table.out" &
    pids+=("$!")
  done
  run_load "$load"
  sleep "$seconds"
  if [ -n "$load_pid" ]; then kill "$load_pid"; wait "$load_pid" 2>/dev/null || true; load_pid=""; fi
  rm -f "$dir/load"
  kill -TERM "${pids[@]}"
  for pid in "${pids[@]}"; do wait "$pid" || true; done
  for table in cdr cel queue_log; do
    awk -v way="$load" -v table="$table" '$5 != "ok" { f++ } $3 > w { w = $3 } $3 > 100 { n++ }
      END { printf "%s, %s: %d inserts, %d failed, longest wait %.1f ms, %d over 0.1 s\n",
            way, table, NR, f, w, n }' "$dir/$load-$table.log"
  done
done
