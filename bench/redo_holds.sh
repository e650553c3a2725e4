#!/usr/bin/env bash
# --online's holds on a server left as Debian installs MariaDB 10.11: its
# flushing at the default (innodb_max_dirty_pages_pct_lwm = 0: no changed page
# is written out before the redo log reaches the server's own flush point,
# seven eighths of the most it may hold), a 128 MiB buffer pool, and a redo log
# of each size in turn (96M as the package installs it; 16M, where a PBX's own
# work reaches the flush point sooner). On a server of its own, for each size
# and round: an Asterisk cdr of ROWS call records as a distribution leaves it
# (MyISAM latin1, no id: the rebuild numbers it first), other work that fills
# the redo log to FILL% of the most (past half, short of the flush point), then
# a PBX writing call records into cdr at RATE a second (bench-cdr-writer)
# through the whole of --online's database steps (bench-db-phase with
# BENCH_ONLINE=1). Prints, per run, the phase's time, the holds' count, total,
# longest and share of the phase (from the run's log's lines "… held back N
# times, T ms in all, the longest L ms (…)"), the redo the phase wrote and how
# far the server's checkpoint moved meanwhile (what its flushing made room
# for), and the writer's longest insert.
#   bench/redo_holds.sh [ROWS=200000] [RATE=75]
# Builds nothing: run bench/run.sh once first (or configure build/bench and
# build bench-db-phase and bench-cdr-writer).
# Environment: BENCH_BUILD=build/bench  BENCH_REDO_PORT=33993
#   BENCH_REDO_LOGS="96M 16M"  BENCH_ROUNDS=1  BENCH_REDO_FILL=65
#   BENCH_REDO_LWM=0 (innodb_max_dirty_pages_pct_lwm; 10 is the README's setting)
#   BENCH_PHASE=$BENCH_BUILD/bench-db-phase (another build of the driver, to compare)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BENCH_BUILD:-$root/build/bench}
rows=${1:-200000}
rate=${2:-75}
port=${BENCH_REDO_PORT:-33993}
logs=${BENCH_REDO_LOGS:-96M 16M}
rounds=${BENCH_ROUNDS:-1}
fill=${BENCH_REDO_FILL:-65}
dir=$build/redo-holds
phase=${BENCH_PHASE:-$build/bench-db-phase}
for program in "$phase" "$build/bench-cdr-writer"; do
  [ -x "$program" ] || { echo "no $program: run bench/run.sh first" >&2; exit 1; }
done

started=0
writer_pid=""
finish() {
  if [ -n "$writer_pid" ]; then kill "$writer_pid" 2>/dev/null || true; wait "$writer_pid" 2>/dev/null || true; fi
  if [ "$started" -eq 1 ]; then "$root/scripts/test-mariadb.sh" stop "$dir/db" >/dev/null || true; fi
}
trap finish EXIT

admin() { mariadb --no-defaults --protocol=socket --socket="$dir/db/mariadbd.sock" -uroot "$@"; }
# The server's log sequence number and that of its last checkpoint, in bytes.
lsns() {
  admin -N -B -e "SHOW GLOBAL STATUS WHERE Variable_name IN ('Innodb_lsn_current',
    'Innodb_lsn_last_checkpoint')" | awk '{ v[$1] = $2 } END {
    print v["Innodb_lsn_current"], v["Innodb_lsn_last_checkpoint"] }'
}
# The redo log's fill, in hundredths of the most it may hold.
redo_fill() {
  admin -N -B -e "SHOW GLOBAL STATUS WHERE Variable_name IN ('Innodb_checkpoint_age',
    'Innodb_checkpoint_max_age')" | awk '{ v[$1] = $2 } END {
    printf "%d\n", v["Innodb_checkpoint_age"] * 100 / v["Innodb_checkpoint_max_age"] }'
}

export ZORVAK_TEST_DB_HOST=127.0.0.1 ZORVAK_TEST_DB_PORT=$port
export ZORVAK_TEST_DB_USER=zorvak_test ZORVAK_TEST_DB_PASSWORD=Zt-pass-1 BENCH_DB=bench_redo
mkdir -p "$dir"
printf '| redo log | round | fill before | phase | holds | held in all | share of the phase | longest hold | redo written, checkpoint moved (a second) | writer: inserts, failed, longest wait |\n'
printf '| --- | --- | --- | --- | --- | --- | --- | --- | --- | --- |\n'
for size in $logs; do
  for ((round = 1; round <= rounds; round++)); do
    rm -rf "$dir/db"
    "$root/scripts/test-mariadb.sh" start "$dir/db" "$port" --innodb-log-file-size="$size" \
      --innodb-max-dirty-pages-pct-lwm="${BENCH_REDO_LWM:-0}" --innodb-buffer-pool-size=128M >/dev/null
    started=1
    admin <<SQL
CREATE DATABASE bench_redo;
USE bench_redo;
$(cat "$root/tests/fixtures/asterisk_cdr.sql")
INSERT INTO cdr (calldate, clid, src, dst, dcontext, channel, dstchannel, lastapp, lastdata,
                 duration, billsec, disposition, amaflags, accountcode, uniqueid, userfield, did,
                 recordingfile)
SELECT '2024-01-01' + INTERVAL seq * 30 SECOND,
       CONCAT('"Abonent ', seq % 900 + 100, '" <', seq % 900 + 100, '>'),
       seq % 900 + 100, seq % 5000 + 200, 'from-internal',
       CONCAT('SIP/', seq % 900 + 100, '-', LPAD(HEX(seq), 8, '0')),
       CONCAT('SIP/', seq % 5000 + 200, '-', LPAD(HEX(seq + 7), 8, '0')),
       'Dial', CONCAT('SIP/', seq % 5000 + 200, ',60,tT'), seq % 600, seq % 550,
       ELT(seq % 3 + 1, 'ANSWERED', 'NO ANSWER', 'BUSY'), 3, '',
       CONCAT(1704067200 + seq * 30, '.', seq), '', '',
       IF(seq % 2 = 0, CONCAT('out-', seq % 5000 + 200, '-', seq % 900 + 100, '-',
                              1704067200 + seq * 30, '.', seq, '.wav'), '')
FROM seq_1_to_${rows};
CREATE DATABASE other_work;
CREATE TABLE other_work.t (id INT AUTO_INCREMENT PRIMARY KEY, v VARCHAR(250)) ENGINE=InnoDB;
SQL
    # The PBX's own work fills the redo log past half; the server empties none of it.
    for ((i = 0; i < 5000 && $(redo_fill) < fill; i++)); do
      admin other_work -e "INSERT INTO t (v) SELECT REPEAT(CHAR(65 + seq % 26), 250) FROM seq_1_to_2000"
    done
    before=$(redo_fill)
    prefix=$dir/$size-$round
    rm -f "$prefix".*
    "$build/bench-cdr-writer" "$rate" "$prefix.writer.log" cdr >"$prefix.writer.out" &
    writer_pid=$!
    sleep 2
    read -r lsn0 checkpoint0 < <(lsns)
    t0=$(date +%s%3N)
    BENCH_ONLINE=1 BENCH_RUN_LOG=$prefix.run-log "$phase" >"$prefix.out" 2>&1
    t1=$(date +%s%3N)
    read -r lsn1 checkpoint1 < <(lsns)
    sleep 1
    kill -TERM "$writer_pid"
    wait "$writer_pid" || true
    writer_pid=""
    "$root/scripts/test-mariadb.sh" stop "$dir/db" >/dev/null
    started=0
    read -r count total longest why < <(sed -n 's/.* online .* held back \([0-9]*\) times, \([0-9]*\) ms in all, the longest \([0-9]*\) ms (\(.*\))$/\1 \2 \3 \4/p' \
      "$prefix.run-log" | awk '{ n += $1; t += $2; if ($3 > l) { l = $3; $1 = $2 = $3 = ""; w = $0 } }
        END { printf "%d %d %d %s\n", n, t, l, (w == "" ? "-" : w) }')
    read -r _ sent _ ok _ failed _ wait _ <"$prefix.writer.out"
    awk -v size="$size" -v round="$round" -v before="$before" -v t0="$t0" -v t1="$t1" \
      -v count="$count" -v total="$total" -v longest="$longest" -v why="$why" -v sent="$sent" \
      -v failed="$failed" -v wait="$wait" -v redo="$((lsn1 - lsn0))" \
      -v moved="$((checkpoint1 - checkpoint0))" 'BEGIN {
        phase = (t1 - t0) / 1000
        printf "| %s | %d | %d%% | %.1f s | %d | %.1f s | %.1f%% | %d ms (%s) | %.0f MB, %.0f MB (%.1f MB/s) | %d, %d, %.0f ms |\n",
          size, round, before, phase, count, total / 1000, total / 10 / phase, longest, why,
          redo / 1e6, moved / 1e6, moved / 1e6 / phase, sent, failed, wait }'
  done
done
