#!/usr/bin/env bash
# Benchmarks of the installer, each against a well-known tool doing the same work
# on the same machine in the same run:
#   1. download throughput: downloadArchive against curl + sync, from nginx
#      over HTTPS on loopback, output to /dev/null and to a pseudo-terminal;
#   2. peak memory of a 1 MiB and of a 1 GiB download;
#   1s., 2s. the same with the driver linked statically against the release's
#      libraries (scripts/release-libs.sh), as the release's installer is;
#   3. per-statement overhead of the batch runner against the mariadb client;
#   4. the database steps on an Asterisk-like database with a million cdr rows
#      (and cel and queue_log beside it, see make_template) against the mariadb
#      client running the same statements in the same order, and (dblimit)
#      against the physical limit: the same schema reached with one ALTER TABLE
#      per telephony table, through the client;
#   5. (dbwriter) a busy PBX's writers inserting into cdr, cel and queue_log at
#      once, each from a connection of its own, at 20 and at 200 inserts a
#      second in all, through the database steps: their longest insert, lost
#      inserts, and filename on every call record afterwards.
#   6. (dbonline) the same writers, and with BENCH_READER=1 a report that holds cdr
#      for 3 s every 4 s, through the run's steps, through --online's and through
#      the one-rebuild limit, each on a fresh copy, at each total rate: the longest
#      insert over all writers and the phase's time side by side, no insert lost
#      in any of the three tables, the same schema; and (way ptosc) the peer an
#      administrator would use instead, Debian's pt-online-schema-change
#      (percona-toolkit), with the limit's ALTER clauses one table after another
#      between the limit's other statements (on a template whose cdr has its id key,
#      BENCH_CDR_KEYED=1: that tool cannot alter a table without one).
# Each pair runs interleaved (A, B, A, B, ...) BENCH_ROUNDS times (at least 5);
# the table shows medians and the spread of the per-round ratios.
#
# Installs what is missing from Debian's packages, builds into build/bench
# (Release; the static download driver into build/bench/static, with the
# release's libraries from ZORVAK_RELEASE_CACHE as scripts/release.sh takes
# them), starts its own nginx and MariaDB on loopback and stops them at the
# end. Environment (all optional):
#   BENCH_ROUNDS=5  BENCH_DB_ROUNDS=$BENCH_ROUNDS (the database phase: minutes a round)
#   BENCH_STATEMENTS=5000  BENCH_CDR_ROWS=1000000
#   BENCH_CEL_ROWS=3*BENCH_CDR_ROWS  BENCH_QUEUE_LOG_ROWS=BENCH_CDR_ROWS/2 (the template's
#     other tables: a PBX logs several channel events a call, up to ten with every
#     event on, three here to keep the large sizes within hours; queue events only
#     for the calls that go through a queue, one every second call here)
#   BENCH_WRITER_ROUNDS=1  BENCH_WRITER_RATES="20 200" (dbwriter, dbonline: inserts a second
#     into cdr, cel and queue_log together, 2, 6 and 1 of every 9; each rate in turn)
#   BENCH_WRITER_CONNECTIONS=1 (the writers' connections to each table; the table's
#     share of the rate is split evenly over them)
#   BENCH_ONLY=download,memory,statements,dbphase,dblimit,dbwriter(,dbonline)   BENCH_BUILD=build/bench
#   BENCH_READER=0 (dbonline: 1 adds the report that holds cdr)
#   BENCH_BEHIND_MS= (dbonline: set, each insert that waited longer is named with the installer's
#     statement that overlapped its wait the most, from the server's slow log, which logs
#     every statement meanwhile; the installer's run log goes to PREFIX.run-log)
#   BENCH_STATEMENT_LOG_MS=0 (the slow log above logs only statements that took longer:
#     at the large sizes a few milliseconds keep its cost down)
#   BENCH_REUSE_STATEMENTS=0 (dbonline: 1 takes the statements an earlier capture left in the
#     build directory instead of running the installer's steps once more to capture them)
#   BENCH_WAYS="plain online limit" (dbonline: the ways measured, in this order; ptosc adds
#     pt-online-schema-change; the first way's schema is what the others must reach)
#   BENCH_CDR_KEYED=0 (1: the template's cdr has the id key the installer would add, as
#     INT(11) UNSIGNED AUTO_INCREMENT PRIMARY KEY; a template database of its own)
#   BENCH_DIRTY_PAGES_LWM=10 (the server's innodb_max_dirty_pages_pct_lwm, as the README
#     advises before --online; 0, the server's default, flushes no page ahead of a full redo log;
#     dbonline takes a list, "0 10", and measures every way at each value in turn)
#   BENCH_HTTPS_PORT=18943  BENCH_DB_PORT=33991
#   BENCH_TABLE_ONLY=FILE: only print the table of a results file (build/bench/results.tsv)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=scripts/apt.sh
source "$root/scripts/apt.sh"
build=${BENCH_BUILD:-$root/build/bench}
rounds=${BENCH_ROUNDS:-5}
db_rounds=${BENCH_DB_ROUNDS:-$rounds}
statements=${BENCH_STATEMENTS:-5000}
cdr_rows=${BENCH_CDR_ROWS:-1000000}
only=${BENCH_ONLY:-download,memory,statements,dbphase,dblimit,dbwriter}
writer_rounds=${BENCH_WRITER_ROUNDS:-1}
writer_rates=${BENCH_WRITER_RATES:-20 200}
writer_connections=${BENCH_WRITER_CONNECTIONS:-1}
cel_rows=${BENCH_CEL_ROWS:-$((3 * cdr_rows))}
queue_log_rows=${BENCH_QUEUE_LOG_ROWS:-$((cdr_rows / 2))}
https_port=${BENCH_HTTPS_PORT:-18943}
db_port=${BENCH_DB_PORT:-33991}
dirty_pages_lwms=${BENCH_DIRTY_PAGES_LWM:-10}
dirty_pages_lwm=${dirty_pages_lwms%% *}
cdr_keyed=${BENCH_CDR_KEYED:-0}
template_db=bench_template
[ "$cdr_keyed" != 1 ] || template_db=bench_template_keyed

big_size=$((1024 * 1024 * 1024))
small_size=$((1024 * 1024))
fid=F12345
url_base="https://127.0.0.1:$https_port/zuzoriver/12345"

say() { printf '== %s\n' "$*" >&2; }
die() { printf 'bench: %s\n' "$*" >&2; exit 1; }
wants() { case ",$only," in *",$1,"*) return 0 ;; *) return 1 ;; esac; }

# ---------------------------------------------------------------- packages
install_packages() {
  "$root/scripts/install-deps.sh"
  install_missing_packages nginx-light curl time coreutils mariadb-client mariadb-server util-linux
  case " ${BENCH_WAYS:-} " in *" ptosc "*) install_missing_packages percona-toolkit ;; esac
}

# ---------------------------------------------------------------- build
build_drivers() {
  "$root/scripts/configure-test-build.sh" "$root/bench" "$build" "$https_port" \
    -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" -j2 --target bench-download bench-batch bench-db-phase bench-exec bench-cdr-writer >/dev/null
}

# The download driver once more, linked as scripts/release.sh links the
# release: the same settings as the dynamic build (its test authority too).
static_build=$build/static
build_static_driver() {
  local cache prefixes settings=() name
  cache=${ZORVAK_RELEASE_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/zorvak-release}
  prefixes=$("$root/scripts/release-libs.sh" "$cache")
  for name in SUPPORT_ADDRESS VERSION_API_URL COMPANY_API_URL DOWNLOAD_SITE_URL CA_BUNDLE \
    COMPANY_FIELDS_AUTH USER_FIELDS_AUTH; do
    settings+=("-D$name=$(sed -n "s/^$name:[A-Z]*=//p" "$build/CMakeCache.txt")")
  done
  cmake -S "$root/bench" -B "$static_build" -G Ninja "${settings[@]}" -DCMAKE_BUILD_TYPE=Release \
    -DZORVAK_STATIC=ON -DZORVAK_CURL_PREFIX="$(sed -n 1p <<<"$prefixes")" \
    -DZORVAK_MARIADB_PREFIX="$(sed -n 2p <<<"$prefixes")" \
    -DZORVAK_LINKED_LIBRARIES="$(sed -n 3p <<<"$prefixes")" >/dev/null
  cmake --build "$static_build" -j2 --target bench-download >/dev/null
  readelf -lW "$static_build/bench-download" | grep -q 'Requesting program interpreter' &&
    die "$static_build/bench-download is not static"
  return 0
}

# ---------------------------------------------------------------- servers
nginx_dir=$build/nginx
db_dir=$build/mariadb
nginx_started=0
db_started=0

stop_servers() {
  if [ "$nginx_started" -eq 1 ] && [ -f "$nginx_dir/nginx.pid" ]; then
    local pid
    pid=$(cat "$nginx_dir/nginx.pid")
    kill "$pid" 2>/dev/null || true
    local i=0
    while kill -0 "$pid" 2>/dev/null && [ $i -lt 100 ]; do sleep 0.1; i=$((i + 1)); done
  fi
  if [ "$db_started" -eq 1 ]; then "$root/scripts/test-mariadb.sh" stop "$db_dir" || true; fi
  rm -rf "$build/work"
}
trap stop_servers EXIT
trap 'exit 130' INT TERM

start_nginx() {
  local www=$nginx_dir/www/zuzoriver/12345
  mkdir -p "$www" "$nginx_dir/temp"
  # Contents of no importance; made once and kept between runs.
  if [ "$(stat -c %s "$www/quorvel_local_bench.tgz" 2>/dev/null || echo 0)" != "$big_size" ]; then
    say "making the 1 GiB archive"
    head -c "$big_size" /dev/urandom >"$www/quorvel_local_bench.tgz"
  fi
  head -c "$small_size" "$www/quorvel_local_bench.tgz" >"$www/quorvel_local_bench-1m.tgz"
  local user_line=""
  [ "$(id -u)" -ne 0 ] || user_line="user root;"
  cat >"$nginx_dir/nginx.conf" <<EOF
$user_line
worker_processes 1;
pid $nginx_dir/nginx.pid;
error_log $nginx_dir/error.log warn;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $nginx_dir/temp/body;
  proxy_temp_path $nginx_dir/temp/proxy;
  fastcgi_temp_path $nginx_dir/temp/fastcgi;
  uwsgi_temp_path $nginx_dir/temp/uwsgi;
  scgi_temp_path $nginx_dir/temp/scgi;
  default_type application/octet-stream;
  server {
    listen 127.0.0.1:$https_port ssl;
    ssl_certificate $build/test-ca/server.pem;
    ssl_certificate_key $build/test-ca/server.key;
    root $nginx_dir/www;
  }
}
EOF
  nginx -p "$nginx_dir" -c "$nginx_dir/nginx.conf" -e "$nginx_dir/error.log"
  nginx_started=1
  # The archive in the page cache before the first timed run.
  cat "$www/quorvel_local_bench.tgz" >/dev/null
  curl -sS --http1.1 --cacert "$build/test-ca/ca.pem" -o /dev/null "$url_base/quorvel_local_bench-1m.tgz" ||
    die "nginx does not serve on 127.0.0.1:$https_port"
}

db_socket() { echo "$db_dir/mariadbd.sock"; }
admin_sql() { mariadb --no-defaults --protocol=socket --socket="$(db_socket)" -uroot "$@"; }

start_mariadb() {
  "$root/scripts/test-mariadb.sh" start "$db_dir" "$db_port"
  db_started=1
  # The test server's 32 MiB buffer pool would turn the million-row conversions
  # into a disk benchmark; both sides get the same larger pool.
  admin_sql -e "SET GLOBAL innodb_buffer_pool_size = 1073741824"
  admin_sql -e "SET GLOBAL innodb_max_dirty_pages_pct_lwm = $dirty_pages_lwm"
  # The database phase runs under an account of its own, so that its statement
  # log holds nothing but its own statements.
  admin_sql -e "CREATE USER 'bench_phase'@'127.0.0.1' IDENTIFIED BY 'Bp-pass-1';
    GRANT ALL PRIVILEGES ON *.* TO 'bench_phase'@'127.0.0.1'"
  export ZORVAK_TEST_DB_HOST=127.0.0.1 ZORVAK_TEST_DB_PORT=$db_port
  export ZORVAK_TEST_DB_USER=zorvak_test ZORVAK_TEST_DB_PASSWORD=Zt-pass-1
}

# The mariadb client over TCP to 127.0.0.1, the way the installer connects.
client=(mariadb --no-defaults --protocol=tcp -h127.0.0.1 -P"$db_port" -uzorvak_test -pZt-pass-1
  --default-character-set=utf8mb4 --batch)
phase_client=(mariadb --no-defaults --protocol=tcp -h127.0.0.1 -P"$db_port" -ubench_phase -pBp-pass-1
  --default-character-set=utf8mb4 --batch)
phase_driver() {
  BENCH_DB=$1 ZORVAK_TEST_DB_USER=bench_phase ZORVAK_TEST_DB_PASSWORD=Bp-pass-1 "${@:2}"
}

# ---------------------------------------------------------------- statistics
results=$build/results.tsv # benchmark <tab> round <tab> A <tab> B

record() { printf '%s\t%s\t%s\t%s\n' "$1" "$2" "$3" "$4" >>"$results"; }

# median, minimum and maximum of the numbers on standard input
stats() {
  sort -g | awk '{ v[NR] = $1 } END {
    if (NR == 0) { print "nan nan nan"; exit }
    m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
    printf "%.6g %.6g %.6g\n", m, v[1], v[NR] }'
}
sum_of() { awk '{ s += $1 } END { print s + 0 }'; }
column_of() { awk -F'\t' -v b="$1" -v c="$2" '$1 == b { print $c }' "$results"; }
has() { awk -F'\t' -v b="$1" '$1 == b { found = 1 } END { exit !found }' "$results"; }
ratios_of() { awk -F'\t' -v b="$1" '$1 == b { printf "%.6g\n", $3 / $4 }' "$results"; }

# ---------------------------------------------------------------- 1 and 2: download
work=$build/work
ca=$build/test-ca/ca.pem

# Prints the seconds of one download of the 1 GiB archive; $1 = null|pty,
# $2 = installer|static|curl (static: the driver linked as the release is).
download_once() {
  local mode=$1 who=$2 out file
  rm -rf "$work" && mkdir -p "$work"
  if [ "$who" = installer ] || [ "$who" = static ]; then
    file=$work/quorvel_local_bench.tgz
    out=$(cd "$work" && "$build/bench-exec" "$mode" "$(driver_of "$who")" "$fid" bench)
  else
    file=$work/curl.tgz
    out=$(cd "$work" && "$build/bench-exec" "$mode" sh -c \
      'curl --http1.1 --cacert "$0" -o curl.tgz "$1" && sync curl.tgz' "$ca" "$url_base/quorvel_local_bench.tgz")
  fi
  [ "$(stat -c %s "$file")" = "$big_size" ] || die "$who: the download is not 1 GiB"
  rm -rf "$work"
  echo "${out%% *}"
}

driver_of() { if [ "$1" = static ]; then echo "$static_build/bench-download"; else echo "$build/bench-download"; fi; }
# The results' key of a benchmark of the dynamic build ($1 = installer) or of the static one.
key_of() { if [ "$2" = static ]; then echo "$1-static"; else echo "$1"; fi; }

# Each round: the dynamic build, curl, the static build, curl; each build is
# paired with the curl run just after it.
bench_download() {
  local mode round who a b
  for mode in null pty; do
    for ((round = 1; round <= rounds; round++)); do
      for who in installer static; do
        a=$(download_once "$mode" "$who")
        b=$(download_once "$mode" curl)
        # throughput in MiB/s
        record "$(key_of "download-$mode" "$who")" "$round" "$(awk -v t="$a" 'BEGIN { print 1024 / t }')" \
          "$(awk -v t="$b" 'BEGIN { print 1024 / t }')"
        say "download ($mode) round $round: $who ${a}s, curl ${b}s"
      done
    done
  done
}

# Peak resident set of one download, in KiB; $1 = version, $2 = installer|static.
peak_rss() {
  rm -rf "$work" && mkdir -p "$work"
  (cd "$work" && /usr/bin/time -f %M -o "$build/time.out" "$(driver_of "$2")" "$fid" "$1" >/dev/null)
  rm -rf "$work"
  tail -n 1 "$build/time.out"
}

bench_memory() {
  local round who a b
  for ((round = 1; round <= rounds; round++)); do
    for who in installer static; do
      a=$(peak_rss bench "$who")
      b=$(peak_rss bench-1m "$who")
      record "$(key_of memory "$who")" "$round" "$a" "$b"
      say "memory round $round: $who 1 GiB ${a} KiB, 1 MiB ${b} KiB"
    done
  done
}

# ---------------------------------------------------------------- 3: statements
bench_statements() {
  local dir=$build/statements round a a0 b b0
  mkdir -p "$dir"
  : >"$dir/none.sql"
  for ((i = 0; i < statements; i++)); do echo "DO 1;"; done >"$dir/all.sql"
  admin_sql -e "DROP DATABASE IF EXISTS bench_statements; CREATE DATABASE bench_statements"
  export BENCH_DB=bench_statements
  seconds() { "$build/bench-exec" "$@" | cut -d' ' -f1; }
  for ((round = 1; round <= rounds; round++)); do
    a=$(seconds null "$build/bench-batch" "$statements")
    b=$(seconds -i "$dir/all.sql" null "${client[@]}" bench_statements)
    a0=$(seconds null "$build/bench-batch" 0)
    b0=$(seconds -i "$dir/none.sql" null "${client[@]}" bench_statements)
    # microseconds per statement: the run without statements is the fixed cost
    record statements "$round" "$(awk -v t="$a" -v z="$a0" -v n="$statements" 'BEGIN { print (t - z) * 1e6 / n }')" \
      "$(awk -v t="$b" -v z="$b0" -v n="$statements" 'BEGIN { print (t - z) * 1e6 / n }')"
    say "statements round $round: installer ${a}s (empty ${a0}s), client ${b}s (empty ${b0}s)"
  done
}

# ---------------------------------------------------------------- 4: database phase
# An Asterisk database as a PBX distribution leaves it: MyISAM latin1 cdr with
# recordingfile, fewer columns and indexes than the statistics read; cel and
# queue_log beside it in Asterisk's own shape (bench/asterisk_cel_queue_log.sql),
# also MyISAM latin1, without columns and indexes that the statistics read. cel
# holds $cel_rows rows (three channel events a call record), queue_log
# $queue_log_rows (one queue event every second call), over the same months.
make_template() {
  local have
  have=$(admin_sql -N -B -e "SELECT CONCAT_WS(' ', (SELECT COUNT(*) FROM $template_db.cdr),
    (SELECT COUNT(*) FROM $template_db.cel), (SELECT COUNT(*) FROM $template_db.queue_log))" \
    2>/dev/null || echo none)
  [ "$have" = "$cdr_rows $cel_rows $queue_log_rows" ] && return 0
  say "making the template $template_db: cdr of $cdr_rows rows, cel of $cel_rows, queue_log of $queue_log_rows"
  admin_sql <<SQL
DROP DATABASE IF EXISTS $template_db;
CREATE DATABASE $template_db;
USE $template_db;
$(cat "$root/tests/fixtures/asterisk_cdr.sql")
$(cat "$root/bench/asterisk_cel_queue_log.sql")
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
FROM seq_1_to_${cdr_rows};
$(cel_rows_sql)
$(queue_log_rows_sql)
$(cdr_key_sql)
SQL
}

# With BENCH_CDR_KEYED=1, the cdr's id key, as the installer would add it.
cdr_key_sql() {
  [ "$cdr_keyed" = 1 ] || return 0
  echo "ALTER TABLE cdr ADD id INT(11) UNSIGNED NOT NULL AUTO_INCREMENT PRIMARY KEY;"
}

# The template's rows of cel and of queue_log, none for a count of 0 (the
# sequence engine's seq_1_to_0 would count down from 1).
cel_rows_sql() {
  [ "$cel_rows" -gt 0 ] || return 0
  cat <<SQL
INSERT INTO cel (eventtype, eventtime, userdeftype, cid_name, cid_num, cid_ani, cid_rdnis,
                 cid_dnid, exten, context, channame, appname, appdata, amaflags, accountcode,
                 peeraccount, uniqueid, linkedid, peer, extra)
SELECT ELT(seq % 8 + 1, 'CHAN_START', 'APP_START', 'ANSWER', 'BRIDGE_ENTER', 'BRIDGE_EXIT',
           'HANGUP', 'CHAN_END', 'LINKEDID_END'),
       '2024-01-01' + INTERVAL seq * 10 SECOND, '',
       CONCAT('Abonent ', c % 900 + 100), c % 900 + 100, c % 900 + 100, '', c % 5000 + 200,
       c % 5000 + 200, 'from-internal', CONCAT('SIP/', c % 900 + 100, '-', LPAD(HEX(c), 8, '0')),
       IF(seq % 8 IN (0, 6, 7), '', 'Dial'),
       IF(seq % 8 IN (0, 6, 7), '', CONCAT('SIP/', c % 5000 + 200, ',60,tT')), 3, '', '',
       CONCAT(1704067200 + c * 30, '.', c), CONCAT(1704067200 + c * 30, '.', c),
       IF(seq % 8 IN (3, 4), CONCAT('SIP/', c % 5000 + 200, '-', LPAD(HEX(c + 7), 8, '0')), ''),
       IF(seq % 8 = 5, CONCAT('{"hangupcause":16,"hangupsource":"SIP/', c % 5000 + 200,
                              '","dialstatus":"ANSWER"}'), NULL)
FROM (SELECT seq, seq DIV 3 + 1 AS c FROM seq_1_to_${cel_rows}) AS events;
SQL
}

queue_log_rows_sql() {
  [ "$queue_log_rows" -gt 0 ] || return 0
  cat <<SQL
INSERT INTO queue_log (time, callid, queuename, agent, event, data1, data2, data3)
SELECT DATE_FORMAT('2024-01-01' + INTERVAL seq * 60 SECOND, '%Y-%m-%d %H:%i:%s.000000'),
       CONCAT(1704067200 + seq * 60, '.', seq * 2), 500 + seq % 4, CONCAT('SIP/', 200 + seq % 50),
       ELT(seq % 3 + 1, 'ENTERQUEUE', 'CONNECT', 'COMPLETECALLER'),
       IF(seq % 3 = 0, '', seq % 40), IF(seq % 3 = 0, seq % 900 + 100, seq % 600), 1
FROM seq_1_to_${queue_log_rows};
SQL
}

fresh_copy() {
  admin_sql <<SQL
DROP DATABASE IF EXISTS $1;
CREATE DATABASE $1;
CREATE TABLE $1.cdr LIKE $template_db.cdr;
INSERT INTO $1.cdr SELECT * FROM $template_db.cdr;
CREATE TABLE $1.cel LIKE $template_db.cel;
INSERT INTO $1.cel SELECT * FROM $template_db.cel;
CREATE TABLE $1.queue_log LIKE $template_db.queue_log;
INSERT INTO $1.queue_log SELECT * FROM $template_db.queue_log;
FLUSH TABLES;
SQL
}

schema_of() {
  mariadb-dump --no-defaults --protocol=socket --socket="$(db_socket)" -uroot --no-data \
    --skip-comments --skip-dump-date --triggers "$1" | sed -e 's/ AUTO_INCREMENT=[0-9]*//'
}

# One logged run of the installer's steps gives the statements, in order, that
# the client then runs; the server's slow log gives each statement's time.
capture_statements() {
  local dir=$build/dbphase
  mkdir -p "$dir"
  fresh_copy bench_capture
  admin_sql -e "SET GLOBAL general_log = 0; SET GLOBAL slow_query_log = 0;
    SET GLOBAL log_output = 'TABLE'; TRUNCATE mysql.general_log; TRUNCATE mysql.slow_log;
    SET GLOBAL long_query_time = 0; SET GLOBAL general_log = 1; SET GLOBAL slow_query_log = 1;"
  phase_driver bench_capture "$build/bench-db-phase" >"$dir/installer-output.txt"
  admin_sql -e "SET GLOBAL general_log = 0; SET GLOBAL slow_query_log = 0;"
  {
    echo 'DELIMITER $$'
    admin_sql -N -B --raw -e "SELECT CONCAT(argument, '\n\$\$') FROM mysql.general_log
      WHERE user_host LIKE 'bench_phase[%' AND command_type IN ('Query', 'Execute')"
  } >"$dir/statements.sql"
  admin_sql -N -B -e "SELECT CONCAT(TIME_TO_SEC(query_time), ' s  ', LEFT(REPLACE(sql_text, '\n', ' '), 110))
      FROM mysql.slow_log WHERE user_host LIKE 'bench_phase[%' ORDER BY query_time DESC LIMIT 15" \
    >"$dir/slowest.txt"
  admin_sql -N -B -e "SELECT CONCAT(COUNT(*), ' statements, ', SUM(TIME_TO_SEC(query_time)), ' s on the server')
      FROM mysql.slow_log WHERE user_host LIKE 'bench_phase[%'" >>"$dir/slowest.txt"
  admin_sql -e "TRUNCATE mysql.general_log; TRUNCATE mysql.slow_log; SET GLOBAL long_query_time = 10"
  [ "$(grep -c '\$\$' "$dir/statements.sql")" -eq "$(($(grep -c '^\$\$$' "$dir/statements.sql") + 1))" ] ||
    die "a statement holds the delimiter \$\$"

  # The client's replay must leave the same schema as the installer's run.
  fresh_copy bench_replay
  "${phase_client[@]}" bench_replay <"$dir/statements.sql" >/dev/null
  schema_of bench_capture >"$dir/schema-installer.sql"
  schema_of bench_replay | sed -e 's/bench_replay/bench_capture/g' >"$dir/schema-client.sql"
  diff -u "$dir/schema-installer.sql" "$dir/schema-client.sql" >&2 ||
    die "the client's replay differs from the installer's run"
  admin_sql -e "DROP DATABASE bench_capture; DROP DATABASE bench_replay"
  say "$(grep -c '^\$\$$' "$dir/statements.sql") statements; slowest:"
  cat "$dir/slowest.txt" >&2
}

# SHOW CREATE TABLE of the telephony tables of database $1, without the
# AUTO_INCREMENT counter (the writer's records move it on).
tables_of() {
  local table
  for table in cdr cel queue_log; do
    admin_sql -N -B --raw -e "SHOW CREATE TABLE $1.$table" | cut -f2- | sed -e 's/ AUTO_INCREMENT=[0-9]*//'
  done
}

# The schema that database $1 reached must be the one the installer's run left in
# bench_phase: the three telephony tables by SHOW CREATE TABLE, and the whole
# schema (tables, trigger, views) by mariadb-dump. $2 names the side.
same_schema_as_installer() {
  local dir=$build/dbphase
  tables_of "$1" >"$dir/tables-$2.sql"
  schema_of "$1" | sed -e "s/$1/bench_phase/g" >"$dir/schema-$2.sql"
  diff -u "$dir/tables-installer.sql" "$dir/tables-$2.sql" >&2 ||
    die "$2: SHOW CREATE TABLE differs from the installer's run"
  diff -u "$dir/schema-installer.sql" "$dir/schema-$2.sql" >&2 ||
    die "$2: the schema differs from the installer's run"
}

# The physical limit: the phase's statements with one ALTER TABLE per telephony
# table (bench/limit_statements.py), the reads left out, through the client; and
# the same split for pt-online-schema-change (peer-before.sql, peer-alters.tsv,
# peer-after.sql).
make_limit_statements() {
  local dir=$build/dbphase
  python3 "$root/bench/limit_statements.py" "$dir/statements.sql" "$dir/limit.sql" "$dir/peer" \
    >"$dir/limit-alters.txt"
  say "the limit: $(grep -c '^\$\$$' "$dir/limit.sql") statements; its ALTER TABLEs:"
  cat "$dir/limit-alters.txt" >&2
}

bench_dbphase() {
  local dir=$build/dbphase round a b c
  make_template
  capture_statements
  if wants dblimit; then make_limit_statements; fi
  for ((round = 1; round <= db_rounds; round++)); do
    fresh_copy bench_phase
    a=$(phase_driver bench_phase "$build/bench-exec" null "$build/bench-db-phase" | cut -d' ' -f1)
    tables_of bench_phase >"$dir/tables-installer.sql"
    schema_of bench_phase >"$dir/schema-installer.sql"
    if wants dbphase; then
      fresh_copy bench_phase
      b=$("$build/bench-exec" -i "$dir/statements.sql" null "${phase_client[@]}" bench_phase | cut -d' ' -f1)
      record dbphase "$round" "$a" "$b"
      say "database phase round $round: installer ${a}s, client ${b}s"
    fi
    if wants dblimit; then
      fresh_copy bench_limit
      c=$("$build/bench-exec" -i "$dir/limit.sql" null "${phase_client[@]}" bench_limit | cut -d' ' -f1)
      same_schema_as_installer bench_limit limit
      admin_sql -e "DROP DATABASE bench_limit"
      record dblimit "$round" "$a" "$c"
      say "database phase round $round: installer ${a}s, one ALTER per table ${c}s (same schema)"
    fi
  done
  admin_sql -e "DROP DATABASE IF EXISTS bench_phase"
}

# The PBX's writers (bench-cdr-writer), one process and connection each: of every
# nine records, 2 go into cdr, 6 into cel and 1 into queue_log (a call's records
# in the proportions of the template's tables), each table's share split evenly
# over $writer_connections connections.
writer_shares="cdr:2 cel:6 queue_log:1"
writer_pids=()

# start_writers DATABASE RATE PREFIX: the writers of all three tables at RATE
# inserts a second in all; writer I of TABLE logs to PREFIX-TABLE-I.log and
# reports to PREFIX-TABLE-I.out.
start_writers() {
  local entry table share each i
  rm -f "$3"-*.log "$3"-*.out
  writer_pids=()
  for entry in $writer_shares; do
    table=${entry%%:*} share=${entry#*:}
    each=$(awk -v r="$2" -v s="$share" -v c="$writer_connections" 'BEGIN { printf "%.6g", r * s / 9 / c }')
    for ((i = 1; i <= writer_connections; i++)); do
      BENCH_DB=$1 "$build/bench-cdr-writer" "$each" "$3-$table-$i.log" "$table" >"$3-$table-$i.out" &
      writer_pids+=("$!")
    done
  done
}

stop_writers() {
  local pid
  kill -TERM "${writer_pids[@]}" 2>/dev/null || true
  for pid in "${writer_pids[@]}"; do wait "$pid" || true; done
  writer_pids=()
}

# Over the writers of PREFIX (all tables, or those of TABLE): "sent ok failed
# longest-wait longest-from-due-time", from their last lines.
writers_summary() {
  local reports expected=$writer_connections report
  if [ -n "${2:-}" ]; then reports=("$1-$2"-*.out); else reports=("$1"-*.out) expected=$((3 * expected)); fi
  [ "${#reports[@]}" -eq "$expected" ] || die "$1: ${#reports[@]} writers' reports, not $expected"
  for report in "${reports[@]}"; do [ -s "$report" ] || die "the writer of $report reported nothing"; done
  awk '{ s += $2; o += $4; f += $6; if ($8 > w) w = $8; if ($10 > l) l = $10 }
    END { printf "%d %d %d %.1f %.1f\n", s, o, f, w, l }' "${reports[@]}"
}

# The writers' records in database $1: "cdr cel queue_log", each found by its tag.
writers_found() {
  admin_sql -N -B -e "SELECT CONCAT_WS(' ', (SELECT COUNT(*) FROM $1.cdr WHERE uniqueid LIKE 'bw%'),
    (SELECT COUNT(*) FROM $1.cel WHERE uniqueid LIKE 'bw%'),
    (SELECT COUNT(*) FROM $1.queue_log WHERE callid LIKE 'bw%'))"
}

all_found() { awk '{ print $1 + $2 + $3 }' <<<"$1"; }

# Per table, for the log: "cdr: N sent, longest W ms, M missing; cel: …".
writers_by_table() {
  local found table i=0 sent ok wait
  read -ra found <<<"$2"
  for table in cdr cel queue_log; do
    read -r sent ok _ wait _ < <(writers_summary "$1" "$table")
    printf '%s%s: %s sent, longest %s ms, %s missing' "$([ $i -eq 0 ] || echo '; ')" "$table" "$sent" \
      "$wait" "$((ok - found[i]))"
    i=$((i + 1))
  done
}

# The writers' logs of PREFIX as one, each line headed by its table.
writers_log() {
  local log table
  for log in "$1"-*.log; do
    table=${log#"$1"-} table=${table%-*.log}
    sed -e "s/^/$table /" "$log"
  done
}

# The total rates of the results file's benchmark $1 ("dbwriter", "online-…"),
# from its keys (benchmark@rate), in the order they were measured.
rates_in_results() {
  awk -F'\t' -v re="^($1)@" '$1 ~ re { r = $1; sub(/.*@/, "", r); if (!seen[r]++) print r }' "$results"
}

# The server's slow log gives each of the installer's statements its start and
# length, to name the statement an insert waited for (every statement is logged
# while it is on, which costs the server a little).
start_statement_log() {
  admin_sql -e "SET GLOBAL slow_query_log = 0; SET GLOBAL log_output = 'TABLE';
    TRUNCATE mysql.slow_log; SET GLOBAL long_query_time = ${BENCH_STATEMENT_LOG_MS:-0} / 1000;
    SET GLOBAL slow_query_log = 1;"
}

# Stops the log and writes the installer's statements to FILE: start (ms since
# the epoch), length (ms), statement.
stop_statement_log() {
  admin_sql -e "SET GLOBAL slow_query_log = 0; SET GLOBAL long_query_time = 10"
  admin_sql -N -B -e "SELECT ROUND(UNIX_TIMESTAMP(start_time) * 1000), ROUND(TIME_TO_SEC(query_time) * 1000),
      LEFT(REPLACE(REPLACE(sql_text, '\n', ' '), '\t', ''), 100)
    FROM mysql.slow_log WHERE user_host LIKE 'bench_phase[%' ORDER BY start_time" >"$1"
  admin_sql -e "TRUNCATE mysql.slow_log"
}

# Each insert of the writers' log PREFIX.log that waited more than MS
# milliseconds, with the installer's statement (from PREFIX-phase.tsv) that
# overlapped its wait the most; T0: the phase's start.
waits_behind() {
  awk -F'\t' -v t0="$3" -v most="$2" 'NR == FNR { s[NR] = $1; d[NR] = $2; q[NR] = $3; n = NR; next }
    { split($0, w, " "); if (w[4] <= most) next
      a = w[3]; b = w[3] + w[4]; best = 0; name = "(none of the installer'"'"'s statements)"
      for (i = 1; i <= n; i++) {
        lo = (s[i] > a) ? s[i] : a; hi = (s[i] + d[i] < b) ? s[i] + d[i] : b
        if (hi - lo > best) { best = hi - lo; name = q[i] } }
      printf "== %s insert %d sent at %+.1f s waited %.3f s, behind: %s\n", w[1], w[2], (a - t0) / 1000, w[4] / 1000, name }' \
    "$1-phase.tsv" "$1.log" >&2
}

# 5: the PBX's view of the phase. The writers insert into cdr, cel and queue_log at
# each total rate of $writer_rates a second, from 2 s before the installer's database
# steps start until 3 s after they end; then every record is checked.
bench_dbwriter() {
  local dir=$build/dbphase round rate prefix t0 t1 a summary sent ok failed wait late found filled pre during post others
  make_template
  mkdir -p "$dir"
  for ((round = 1; round <= writer_rounds; round++)); do
    for rate in $writer_rates; do
      prefix=$dir/writer-$rate-$round
      fresh_copy bench_phase
      start_statement_log
      start_writers bench_phase "$rate" "$prefix"
      sleep 2
      t0=$(date +%s%3N)
      a=$(phase_driver bench_phase "$build/bench-exec" null "$build/bench-db-phase" | cut -d' ' -f1)
      t1=$(date +%s%3N)
      sleep 3
      stop_writers
      stop_statement_log "$prefix-phase.tsv"
      summary=$(writers_summary "$prefix")
      read -r sent ok failed wait late <<<"$summary"
      found=$(writers_found bench_phase)
      # The call records the writers had their OK for, and how many of them carry
      # filename = recordingfile.
      read -r _ filled < <(admin_sql -N -B -e "SELECT COUNT(*), COALESCE(SUM(filename <=> recordingfile), 0)
        FROM bench_phase.cdr WHERE uniqueid LIKE 'bw%'")
      others=$(admin_sql -N -B -e "SELECT COUNT(*) FROM bench_phase.cdr
        WHERE uniqueid NOT LIKE 'bw%' AND NOT (filename <=> recordingfile)")
      writers_log "$prefix" >"$prefix.log"
      # Records by when their OK came: before, during and after the installer's steps.
      read -r pre during post < <(awk -v t0="$t0" -v t1="$t1" '$6 == "ok" {
          done = $3 + $4; if (done < t0) p++; else if (done <= t1) d++; else q++ }
        END { print p + 0, d + 0, q + 0 }' "$prefix.log")
      record "dbwriter@$rate" "$round" "$wait" "$late"
      record "dbwriter-rows@$rate" "$round" "${found%% *}" "$filled"
      record "dbwriter-lost@$rate" "$round" "$failed" "$((ok - $(all_found "$found")))"
      record "dbwriter-phase@$rate" "$round" "$a" "$others"
      say "writer round $round at $rate a second: phase ${a}s; $sent inserts ($pre before, $during during," \
        "$post after the steps), $failed failed; longest wait ${wait} ms (send to OK), longest ${late} ms" \
        "from due time to OK; $filled of ${found%% *} call records with filename = recordingfile;" \
        "other rows without it: $others"
      say "by table: $(writers_by_table "$prefix" "$found")"
      awk '{ print $4 }' "$prefix.log" | sort -g | awk '{ v[NR] = $1 } END {
        printf "== writer round waits: median %s ms, 99th percentile %s ms, over 1 s: ", v[int((NR + 1) / 2)], v[int(NR * 0.99)] }' >&2
      awk '$4 > 1000 { n++ } END { print n + 0 }' "$prefix.log" >&2
      grep -v ' ok$' "$prefix.log" | head -n 5 >&2 || true
      waits_behind "$prefix" 1000 "$t0"
    done
  done
  admin_sql -e "DROP DATABASE IF EXISTS bench_phase"
}

# The peer an administrator would pick instead of --online: Debian's
# pt-online-schema-change, on database $1, with the limit's statements before its
# ALTERs, then the limit's ALTER clauses table by table (keeping a table's triggers
# where it has one), then the limit's statements after them (the trigger, the
# back-fill, the views). Its own output goes to $2.
run_ptosc() {
  local dir=$build/dbphase table clauses keep
  : >"$2"
  "${phase_client[@]}" "$1" <"$dir/peer-before.sql" >/dev/null
  while IFS=$'\t' read -r table clauses; do
    keep=()
    [ "$(admin_sql -N -B -e "SELECT COUNT(*) FROM information_schema.TRIGGERS
      WHERE EVENT_OBJECT_SCHEMA = '$1' AND EVENT_OBJECT_TABLE = '$table'" </dev/null)" = 0 ] ||
      keep=(--preserve-triggers)
    echo "== $table: pt-online-schema-change ${keep[*]} --alter \"$clauses\"" >>"$2"
    pt-online-schema-change --execute --recursion-method=none "${keep[@]}" --alter "$clauses" \
      "h=127.0.0.1,P=$db_port,u=bench_phase,p=Bp-pass-1,A=utf8mb4,D=$1,t=$table" </dev/null >>"$2" 2>&1 ||
      die "pt-online-schema-change failed on $table (see $2)"
  done <"$dir/peer-alters.tsv"
  "${phase_client[@]}" "$1" <"$dir/peer-after.sql" >/dev/null
}

# The telephony schema of database $1: SHOW CREATE TABLE of cdr, cel and queue_log
# (tables_of), then each trigger on them and each view as the server keeps them
# (information_schema: the trigger's body, not the text it was created with, whose
# quoting of the table differs between the ways).
telephony_schema_of() {
  tables_of "$1"
  admin_sql -N -B --raw -e "SELECT TRIGGER_NAME, EVENT_MANIPULATION, EVENT_OBJECT_TABLE, ACTION_TIMING,
      ACTION_ORDER, ACTION_STATEMENT, SQL_MODE, DEFINER FROM information_schema.TRIGGERS
      WHERE TRIGGER_SCHEMA = '$1' ORDER BY TRIGGER_NAME;
    SELECT TABLE_NAME, VIEW_DEFINITION, CHECK_OPTION, IS_UPDATABLE, DEFINER, SECURITY_TYPE, ALGORITHM
      FROM information_schema.VIEWS WHERE TABLE_SCHEMA = '$1' ORDER BY TABLE_NAME" | sed -e "s/\`$1\`/\`DB\`/g"
}

# The telephony schema of database $1 (telephony_schema_of) against the first way's of
# this bench_dbonline, for way $2: prints "same" or "DIFFERENT" (the differences in
# $dir/schema-$2.diff).
schema_against_first() {
  local dir=$build/dbphase
  telephony_schema_of "$1" >"$dir/schema-$2.sql"
  [ -f "$dir/schema-first.sql" ] || cp "$dir/schema-$2.sql" "$dir/schema-first.sql"
  if diff -u "$dir/schema-first.sql" "$dir/schema-$2.sql" >"$dir/schema-$2.diff"; then
    echo same
  else
    echo DIFFERENT
  fi
}

# Over the writers' log PREFIX.log (writers_log): the inserts that waited over 100 ms,
# by table, "cdr/cel/queue_log".
slow_by_table() {
  awk '$4 > 100 { n[$1]++ } END { printf "%d/%d/%d", n["cdr"], n["cel"], n["queue_log"] }' "$1.log"
}

# How far each table's writers fell behind their schedule at worst (ms from an
# insert's due time to its OK), "cdr/cel/queue_log".
behind_by_table() {
  local table late out=""
  for table in cdr cel queue_log; do
    read -r _ _ _ _ late < <(writers_summary "$1" "$table")
    out+=${out:+/}$late
  done
  echo "$out"
}

# 6: the run's steps, --online's, the limit and pt-online-schema-change, each with
# the writers (and the reader) on a fresh copy, one after the other, at each total
# rate and each innodb_max_dirty_pages_pct_lwm in each round.
bench_dbonline() {
  local dir=$build/dbphase round rate lwm key mode prefix t0 t1 a summary sent ok failed wait late found missing
  local slow behind schema reader=""
  make_template
  if [ "${BENCH_REUSE_STATEMENTS:-0}" = 1 ] && [ -s "$dir/statements.sql" ]; then
    say "the statements of an earlier capture: $dir/statements.sql"
  else
    capture_statements
  fi
  make_limit_statements
  rm -f "$dir/schema-first.sql"
  for ((round = 1; round <= db_rounds; round++)); do
    for lwm in $dirty_pages_lwms; do
      admin_sql -e "SET GLOBAL innodb_max_dirty_pages_pct_lwm = $lwm"
      for rate in $writer_rates; do
        key=$rate,lwm$lwm
        for mode in ${BENCH_WAYS:-plain online limit}; do
          prefix=$dir/online-$mode-$rate-lwm$lwm-$round
          fresh_copy bench_phase
          if [ -n "${BENCH_BEHIND_MS:-}" ]; then start_statement_log; fi
          say "dbonline round $round, $mode at $rate a second, innodb_max_dirty_pages_pct_lwm = $lwm;" \
            "the redo log: $(admin_sql -N -B -e "SELECT CONCAT(ROUND(100 * (SELECT VARIABLE_VALUE FROM
              information_schema.GLOBAL_STATUS WHERE VARIABLE_NAME = 'INNODB_CHECKPOINT_AGE')
              / @@innodb_log_file_size), '% full')")"
          start_writers bench_phase "$rate" "$prefix"
          if [ "${BENCH_READER:-0}" = 1 ]; then
            (while :; do "${client[@]}" -e "SELECT SLEEP(3) FROM cdr LIMIT 1" bench_phase >/dev/null 2>&1 || true
              sleep 1; done) &
            reader=$!
          fi
          sleep 2
          t0=$(date +%s%3N)
          case $mode in
            plain) phase_driver bench_phase "$build/bench-db-phase" >/dev/null ;;
            online) rm -f "$prefix.run-log"
              BENCH_ONLINE=1 BENCH_RUN_LOG=$prefix.run-log \
              phase_driver bench_phase "$build/bench-db-phase" >/dev/null ;;
            limit) "${phase_client[@]}" bench_phase <"$dir/limit.sql" >/dev/null ;;
            ptosc) run_ptosc bench_phase "$prefix.ptosc.log" ;;
            *) die "BENCH_WAYS: no way $mode" ;;
          esac
          t1=$(date +%s%3N)
          sleep 3
          stop_writers
          if [ -n "$reader" ]; then kill "$reader" 2>/dev/null || true; wait "$reader" 2>/dev/null || true; reader=""; fi
          a=$(awk -v t0="$t0" -v t1="$t1" 'BEGIN { printf "%.1f", (t1 - t0) / 1000 }')
          summary=$(writers_summary "$prefix")
          read -r sent ok failed wait late <<<"$summary"
          found=$(writers_found bench_phase)
          missing=$((ok - $(all_found "$found")))
          writers_log "$prefix" >"$prefix.log"
          slow=$(slow_by_table "$prefix")
          behind=$(behind_by_table "$prefix")
          schema=$(schema_against_first bench_phase "$mode-$key")
          record "online-$mode@$key" "$round" "$a" "$wait"
          record "online-$mode-lost@$key" "$round" "$failed" "$missing"
          record "online-$mode-slow@$key" "$round" "$slow" "$behind"
          record "online-$mode-schema@$key" "$round" "$schema" "$late"
          say "dbonline round $round, $mode at $rate a second, lwm $lwm: phase ${a}s; $sent inserts," \
            "$failed failed, $missing missing; longest wait ${wait} ms (send to OK), ${late} ms from due" \
            "time; over 0.1 s (cdr/cel/queue_log) $slow; behind schedule at worst $behind ms; schema $schema"
          say "by table: $(writers_by_table "$prefix" "$found")"
          if [ -n "${BENCH_BEHIND_MS:-}" ]; then
            stop_statement_log "$prefix-phase.tsv"
            waits_behind "$prefix" "$BENCH_BEHIND_MS" "$t0"
          fi
        done
      done
    done
  done
  admin_sql -e "DROP DATABASE IF EXISTS bench_phase"
}

# The side-by-side table of benchmark 6, a row per innodb_max_dirty_pages_pct_lwm,
# total rate and way; results of runs before the lwm was a key (benchmark@rate) too.
print_online_table() {
  local key rate lwm mode a b lost slow behind schema rounds
  [ -n "$(rates_in_results 'online-(plain|online|limit|ptosc)')" ] || return 0
  echo
  echo "6. $cdr_rows cdr$([ "$cdr_keyed" = 1 ] && echo " (with its id key)"), $cel_rows cel and" \
    "$queue_log_rows queue_log rows; the PBX's writers into all" \
    "three ($writer_connections connection$([ "$writer_connections" -eq 1 ] || echo s) a table;" \
    "cdr 2, cel 6, queue_log 1 of every 9 inserts)$([ "${BENCH_READER:-0}" = 1 ] &&
      echo ", a report holding cdr 3 s of every 4 s"):"
  echo
  echo "| way | innodb_max_dirty_pages_pct_lwm | inserts a second (all tables) | rounds | phase (median) | longest insert wait, send to OK (all writers, worst round) | inserts over 0.1 s, cdr/cel/queue_log (worst round) | writers behind their schedule at worst, cdr/cel/queue_log (worst round) | inserts failed / missing (all tables) | schema as the first way's |"
  echo "| --- | --- | --- | --- | --- | --- | --- | --- | --- | --- |"
  for key in $(rates_in_results 'online-(plain|online|limit|ptosc)'); do
    rate=${key%%,lwm*} lwm=—
    [ "$rate" = "$key" ] || lwm=${key#*,lwm}
    for mode in plain online limit ptosc; do
      has "online-$mode@$key" || continue
      rounds=$(column_of "online-$mode@$key" 3 | wc -l)
      a=$(column_of "online-$mode@$key" 3 | stats | cut -d' ' -f1)
      b=$(column_of "online-$mode@$key" 4 | stats | cut -d' ' -f3)
      lost=$(column_of "online-$mode-lost@$key" 3 | sum_of)/$(column_of "online-$mode-lost@$key" 4 | sum_of)
      slow=— behind=— schema=—
      if has "online-$mode-slow@$key"; then
        slow=$(column_of "online-$mode-slow@$key" 3 | awk -F/ '{ t = $1 + $2 + $3; if (NR == 1 || t > m) { m = t; w = $0 } } END { print w }')
        behind=$(column_of "online-$mode-slow@$key" 4 | awk -F/ '{ for (i = 1; i <= 3; i++) if ($i > m[i]) m[i] = $i }
          END { printf "%.0f/%.0f/%.0f ms", m[1], m[2], m[3] }')
        schema=$(column_of "online-$mode-schema@$key" 3 | sort -u | paste -sd, -)
      fi
      echo "| $(case $mode in plain) echo "the run's steps" ;; online) echo "--online" ;;
        limit) echo "one rebuild per table (the limit)" ;; ptosc) echo "pt-online-schema-change" ;; esac) |" \
        "$lwm | $rate | $rounds | $a s | $b ms | $slow | $behind | $lost | $schema |"
    done
  done
}

# ---------------------------------------------------------------- table
machine() {
  echo "nproc $(nproc); memory $(awk '/MemTotal/ { printf "%.1f GiB", $2 / 1048576 }' /proc/meminfo);" \
    "$(awk -F': ' '/model name/ { print $2; exit }' /proc/cpuinfo); kernel $(uname -r)"
  echo "$(. /etc/os-release && echo "$PRETTY_NAME"); $(g++ --version | head -n 1);" \
    "$(curl --version | head -n 1 | cut -d' ' -f1-3); $(nginx -v 2>&1 | cut -d' ' -f3);" \
    "$(mariadbd --version | awk '{ print $1, $3 }'); $(mariadb --version | awk '{ print $1, $5 }' | tr -d ,)"
}

row() { printf '| %s | %s | %s | %s | %s | %s | %s | %s |\n' "$@"; }

# One row of a pair measured as installer (column 3) against reference (column 4):
# $1 benchmark key, $2 label, $3 printf format of a figure, $4 reference name,
# $5 goal text, $6 awk condition on the ratio r that meets the goal (empty: no goal).
ratio_row() {
  local a b r m lo hi met
  a=$(column_of "$1" 3 | stats | cut -d' ' -f1)
  b=$(column_of "$1" 4 | stats | cut -d' ' -f1)
  r=$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.3f", a / b }')
  read -r m lo hi < <(ratios_of "$1" | stats)
  met=—
  [ -z "$6" ] || met=$(awk -v r="$r" "BEGIN { print ($6) ? \"yes\" : \"NO\" }")
  row "$2" "$(printf "$3" "$a")" "$(printf "$3" "$b") ($4)" "$r" "$(printf '%.3f' "$m")" "$5" "$met" \
    "$(printf '%.3f–%.3f' "$lo" "$hi")"
}

print_table() {
  local a b m lo hi met worst suffix label
  echo
  echo "Machine: $(machine | head -n 1)"
  echo "Software: $(machine | tail -n 1)"
  echo "Rounds: $(cut -f1,2 "$results" | grep -v '^dbwriter-' | sort -u | cut -f1 | uniq -c | awk '{ printf "%s%s %s", sep, $2, $1; sep = ", " }')," \
    "each A, B, A, B; figures are medians; ratio = median / median (the goal is judged on it);" \
    "per-round ratios: their median and lowest-highest."
  echo
  row benchmark "figure (installer)" reference ratio "per-round median" goal met "per-round spread"
  row --- --- --- --- --- --- --- ---
  for suffix in "" -static; do
    if [ -z "$suffix" ]; then label=.; else label=s.; fi
    if has "download-null$suffix"; then
      ratio_row "download-null$suffix" "1$label download 1 GiB, output /dev/null" '%.0f MiB/s' "curl + sync" \
        "≥ 1.00" "r >= 1.00"
    fi
    if has "download-pty$suffix"; then
      ratio_row "download-pty$suffix" "1$label download 1 GiB, output a pty" '%.0f MiB/s' "curl + sync" \
        "≥ 1.00" "r >= 1.00"
    fi
  done
  for suffix in "" -static; do
    if [ -z "$suffix" ]; then label=.; else label=s.; fi
    has "memory$suffix" || continue
    a=$(column_of "memory$suffix" 3 | stats | cut -d' ' -f1)
    b=$(column_of "memory$suffix" 4 | stats | cut -d' ' -f1)
    read -r m lo hi < <(awk -F'\t' -v k="memory$suffix" '$1 == k { print $3 - $4 }' "$results" | stats)
    worst=$( (column_of "memory$suffix" 3; column_of "memory$suffix" 4) | stats | cut -d' ' -f3)
    met=$(awk -v d="$m" -v w="$worst" 'BEGIN { print (d <= 1024 && w < 16384) ? "yes" : "NO" }')
    row "2$label peak RSS, 1 GiB download (reference: 1 MiB)" "$(printf '%.0f KiB' "$a")" "$(printf '%.0f KiB' "$b")" \
      "$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.3f", a / b }') (Δ $(printf '%.0f' "$m") KiB)" \
      "$(ratios_of "memory$suffix" | stats | awk '{ printf "%.3f", $1 }')" "Δ ≤ 1024 KiB, both < 16384 KiB" "$met" \
      "Δ $(printf '%.0f…%.0f' "$lo" "$hi") KiB; highest $(printf '%.0f' "$worst") KiB"
  done
  if grep -q '^statements' "$results"; then
    ratio_row statements "3. per statement, $statements × DO 1" '%.1f µs' "mariadb client" "≤ 1.05" "r <= 1.05"
  fi
  if grep -q '^dbphase' "$results"; then
    ratio_row dbphase "4. database steps, $cdr_rows cdr rows" '%.1f s' "mariadb client" "≤ 1.05" "r <= 1.05"
  fi
  if grep -q '^dblimit' "$results"; then
    ratio_row dblimit "4a. database steps against one ALTER TABLE per table, $cdr_rows cdr rows" '%.1f s' \
      "the limit, mariadb client" "none: the figure" ""
  fi
  local rate found filled failed missing others phase
  for rate in $(rates_in_results dbwriter); do
    a=$(column_of "dbwriter@$rate" 3 | stats | cut -d' ' -f3)
    b=$(column_of "dbwriter@$rate" 4 | stats | cut -d' ' -f3)
    found=$(column_of "dbwriter-rows@$rate" 3 | sum_of)
    filled=$(column_of "dbwriter-rows@$rate" 4 | sum_of)
    failed=$(column_of "dbwriter-lost@$rate" 3 | sum_of)
    missing=$(column_of "dbwriter-lost@$rate" 4 | sum_of)
    others=$(column_of "dbwriter-phase@$rate" 4 | sum_of)
    phase=$(column_of "dbwriter-phase@$rate" 3 | stats | cut -d' ' -f1)
    met=$(awk -v f="$failed" -v m="$missing" -v n="$found" -v k="$filled" -v o="$others" \
      'BEGIN { print (f == 0 && m == 0 && n == k && o == 0) ? "yes" : "NO" }')
    row "5. a PBX writing $rate records a second into cdr, cel and queue_log through the steps" \
      "$(printf 'longest insert %.1f s (send to OK)' "$(awk -v a="$a" 'BEGIN { print a / 1000 }')")" \
      "$(printf 'longest from due time %.1f s; phase %.1f s' "$(awk -v b="$b" 'BEGIN { print b / 1000 }')" "$phase")" \
      "—" "—" "no insert lost; filename = recordingfile on every row" "$met" \
      "$failed failed, $missing missing; $filled of $found written call records filled; $others other rows unfilled"
  done
}

# ---------------------------------------------------------------- main
# BENCH_TABLE_ONLY=FILE prints the table of an earlier run's results file and stops.
if [ "${BENCH_TABLE_ONLY:-}" != "" ]; then # the table of an earlier run's results file
  results=$BENCH_TABLE_ONLY
  print_table
  print_online_table
  exit 0
fi
[ "$rounds" -ge 1 ] || die "BENCH_ROUNDS must be a positive number"
[ "$writer_connections" -ge 1 ] || die "BENCH_WRITER_CONNECTIONS must be a positive number"
for rate in $writer_rates; do
  [[ $rate =~ ^[0-9]+([.][0-9]+)?$ ]] && awk -v r="$rate" 'BEGIN { exit !(r > 0) }' ||
    die "BENCH_WRITER_RATES: $rate is no positive number"
done
[ "$rounds" -ge 5 ] && [ "$db_rounds" -ge 5 ] ||
  say "fewer than the five rounds the table is meant for"
install_packages
say "building into $build"
build_drivers
if wants download || wants memory; then
  say "building the static download driver into $static_build"
  build_static_driver
fi
: >"$results"
if wants download || wants memory; then start_nginx; fi
if wants statements || wants dbphase || wants dblimit || wants dbwriter || wants dbonline; then start_mariadb; fi
if wants download; then bench_download; fi
if wants memory; then bench_memory; fi
if wants statements; then bench_statements; fi
if wants dbwriter; then bench_dbwriter; fi
if wants dbonline; then bench_dbonline; fi
if wants dbphase || wants dblimit; then bench_dbphase; fi
{ print_table; print_online_table; } | tee "$build/table.md"
