#!/usr/bin/env bash
# The demonstration: a complete run of the installer on this machine, against
# stand-ins that this script starts on loopback and stops again afterwards:
#   - a MariaDB server with a data directory of its own, holding an Asterisk-like
#     asteriskcdrdb (a MyISAM latin1 cdr with call records, a cel, a queue_log)
#     and a database account for the installer;
#   - the stand-in vendor service with a demonstration customer, and the
#     download site serving a real image archive (built offline);
#   - a private Docker engine (scripts/docker-engine.sh), never the host's own.
# It builds the installer against them (build/demo), prints the answers to type,
# offers the check first (zorvak-installer --check: the same answers, nothing
# changed, the run's exact plan) and starts the installer in this terminal; after
# a run that followed a check it compares the check's plan with the statements
# the run sent, as the server's general log holds them. After a complete run it checks the
# page at http://127.0.0.1:8768, shows how to look at the database and the
# container, and on Enter (or Ctrl-C, or any failure) stops everything it
# started. After a failed run it says so and offers to run the installer again
# against the same stand-ins (the database put back as it was first) or to stop.
# It never uses the host's Docker engine, MariaDB server or port 8768: when a
# port it needs is taken it says so and stops before starting anything. It
# leaves the host as it found it: a recordings directory that Docker made on the
# host for the run (the installer's default, when Enter took it) is removed.
#
# Ports: ZORVAK_DEMO_DB_PORT (default 33306), ZORVAK_DEMO_STANDIN_PORT (18444).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/demo
db_port=${ZORVAK_DEMO_DB_PORT:-33306}
standin_port=${ZORVAK_DEMO_STANDIN_PORT:-18444}
web_port=8768
default_recordings=/var/spool/asterisk/monitor
fid=F10001
version=3.1
db_name=asteriskcdrdb
db_user=asterisk
db_password=Demo-pass-1

say() { printf '\n\033[1m== %s\033[0m\n' "$*"; }
fail() { printf 'demo: %s\n' "$*" >&2; exit 1; }

# The private engine, the MariaDB server and mounts need root.
if [ "$(id -u)" -ne 0 ]; then
  command -v sudo >/dev/null || fail "run as root: the demonstration starts a Docker engine of its own"
  exec sudo -- env ZORVAK_DEMO_DB_PORT="$db_port" ZORVAK_DEMO_STANDIN_PORT="$standin_port" \
    bash "$0" "$@"
fi

# Whether anything answers on 127.0.0.1:PORT (a listener on a wildcard address too).
port_taken() {
  timeout 2 bash -c "exec 3<>/dev/tcp/127.0.0.1/$1" 2>/dev/null
}
taken=()
for port in "$web_port" "$db_port" "$standin_port"; do
  port_taken "$port" && taken+=("$port")
done
if [ ${#taken[@]} -gt 0 ]; then
  fail "127.0.0.1:$(IFS=,; echo "${taken[*]}" | sed 's/,/, 127.0.0.1:/g') already in use; the demonstration needs" \
    "$web_port (the statistics system's page), $db_port (its MariaDB server) and" \
    "$standin_port (the stand-in vendor service). Free them, or choose other ports for the" \
    "last two with ZORVAK_DEMO_DB_PORT and ZORVAK_DEMO_STANDIN_PORT. Nothing was started."
fi

say "Installing what is missing"
"$root/scripts/install-deps.sh"
# shellcheck source=scripts/apt.sh
source "$root/scripts/apt.sh"
install_missing_packages python3

say "Building the installer against the stand-ins ($build)"
"$root/scripts/configure-test-build.sh" "$root" "$build" "$standin_port" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j2 --target zorvak-installer zorvak-standin zorvak-step-reads

# Docker makes a missing source directory of a mount on the host. Should the
# recordings answer be the default and that directory be missing, the topmost
# of its missing directories is removed again at the end.
made_by_docker=""
probe=$default_recordings
while [ ! -e "$probe" ]; do
  made_by_docker=$probe
  probe=$(dirname "$probe")
done

# Everything the demonstration starts lives under $run and is gone afterwards.
run=$(mktemp -d /tmp/zorvak-demo.XXXXXX)
standin_pid=""
engine_started=0
db_started=0
cleaned=0
cleanup() {
  [ "$cleaned" -eq 0 ] || return 0
  cleaned=1
  trap '' INT TERM
  say "Stopping what the demonstration started"
  if [ -n "$standin_pid" ]; then
    kill -TERM "$standin_pid" 2>/dev/null || true
    wait "$standin_pid" 2>/dev/null || true
  fi
  # The engine's stop removes its containers first.
  [ "$engine_started" -eq 0 ] || "$root/scripts/docker-engine.sh" stop "$run/engine" || true
  [ "$db_started" -eq 0 ] || "$root/scripts/test-mariadb.sh" stop "$run/db" || true
  rm -rf "$run"
  if [ -n "$made_by_docker" ] && [ -e "$made_by_docker" ]; then
    rm -rf -- "$made_by_docker"
    echo "Removed $made_by_docker, which Docker made for the recordings mount."
  fi
  echo "Done: container, Docker engine, stand-in service and MariaDB server stopped."
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

say "Starting MariaDB on 127.0.0.1:$db_port with an Asterisk-like $db_name"
db_started=1
"$root/scripts/test-mariadb.sh" start "$run/db" "$db_port"
socket=$run/db/mariadbd.sock
# The Asterisk-like database as the installer first finds it; again before a
# second run.
make_asterisk_database() {
  mariadb --no-defaults --protocol=socket --socket="$socket" -uroot <<SQL
DROP DATABASE IF EXISTS $db_name;
CREATE DATABASE $db_name;
USE $db_name;
$(cat "$root/tests/fixtures/asterisk_cdr.sql")
INSERT INTO cdr (calldate, clid, src, dst, dcontext, channel, dstchannel, lastapp, lastdata,
                 duration, billsec, disposition, amaflags, uniqueid, did, recordingfile)
SELECT '2025-03-01 08:00:00' + INTERVAL seq * 7 MINUTE,
       CONCAT('"Client ', seq MOD 97, '" <7495', LPAD(seq MOD 9973, 7, '0'), '>'),
       CONCAT('7495', LPAD(seq MOD 9973, 7, '0')),
       CONCAT('1', LPAD(seq MOD 12, 2, '0')),
       'from-trunk',
       CONCAT('SIP/trunk-', LPAD(HEX(seq), 8, '0')),
       CONCAT('SIP/1', LPAD(seq MOD 12, 2, '0'), '-', LPAD(HEX(seq * 3), 8, '0')),
       'Dial', CONCAT('SIP/1', LPAD(seq MOD 12, 2, '0'), ',30,tT'),
       20 + seq MOD 300, IF(seq MOD 5 = 0, 0, 10 + seq MOD 280),
       IF(seq MOD 5 = 0, 'NO ANSWER', 'ANSWERED'), 3,
       CONCAT(1740816000 + seq * 420, '.', seq), '74951234567',
       IF(seq MOD 5 = 0, '', CONCAT('in-1', LPAD(seq MOD 12, 2, '0'), '-', seq, '.wav'))
FROM seq_1_to_1200;
-- Channel events, recordingfile included, and the queue log.
CREATE TABLE cel (
  id int(11) NOT NULL AUTO_INCREMENT,
  eventtype varchar(30) NOT NULL,
  eventtime datetime NOT NULL,
  cid_name varchar(80) NOT NULL,
  cid_num varchar(80) NOT NULL,
  cid_ani varchar(80) NOT NULL,
  cid_rdnis varchar(80) NOT NULL,
  cid_dnid varchar(80) NOT NULL,
  exten varchar(80) NOT NULL,
  context varchar(80) NOT NULL,
  channame varchar(80) NOT NULL,
  appname varchar(80) NOT NULL,
  appdata varchar(80) NOT NULL,
  amaflags int(11) NOT NULL,
  accountcode varchar(20) NOT NULL,
  uniqueid varchar(32) NOT NULL,
  linkedid varchar(32) NOT NULL,
  peer varchar(80) NOT NULL,
  userdeftype varchar(255) NOT NULL,
  extra varchar(512) NOT NULL,
  recordingfile varchar(255) NOT NULL DEFAULT '',
  PRIMARY KEY (id),
  KEY uniqueid (uniqueid),
  KEY linkedid (linkedid)
) ENGINE=MyISAM DEFAULT CHARSET=latin1;
INSERT INTO cel (eventtype, eventtime, cid_name, cid_num, cid_ani, cid_rdnis, cid_dnid, exten,
                 context, channame, appname, appdata, amaflags, accountcode, uniqueid, linkedid,
                 peer, userdeftype, extra, recordingfile)
SELECT ELT(1 + seq MOD 3, 'CHAN_START', 'ANSWER', 'HANGUP'),
       '2025-03-01 08:00:00' + INTERVAL seq * 140 SECOND, '', '74951234567', '', '', '',
       '101', 'from-trunk', CONCAT('SIP/trunk-', LPAD(HEX(seq), 8, '0')), 'Dial', '', 3, '',
       CONCAT(1740816000 + seq * 140, '.', seq), CONCAT(1740816000 + seq * 140, '.', seq), '',
       '', '', ''
FROM seq_1_to_600;
CREATE TABLE queue_log (
  id bigint(20) unsigned NOT NULL AUTO_INCREMENT,
  time varchar(26) NOT NULL DEFAULT '',
  callid varchar(40) NOT NULL DEFAULT '',
  queuename varchar(20) NOT NULL DEFAULT '',
  agent varchar(40) NOT NULL DEFAULT '',
  event varchar(20) NOT NULL DEFAULT '',
  data1 varchar(40) NOT NULL DEFAULT '',
  data2 varchar(40) NOT NULL DEFAULT '',
  data3 varchar(40) NOT NULL DEFAULT '',
  data4 varchar(40) NOT NULL DEFAULT '',
  data5 varchar(40) NOT NULL DEFAULT '',
  PRIMARY KEY (id)
) ENGINE=MyISAM DEFAULT CHARSET=latin1;
INSERT INTO queue_log (time, callid, queuename, agent, event, data1, data2, data3)
SELECT '2025-03-01 08:00:00' + INTERVAL seq * 7 MINUTE, CONCAT(1740816000 + seq * 420, '.', seq),
       IF(seq MOD 2 = 0, 'support', 'sales'), CONCAT('SIP/1', LPAD(seq MOD 12, 2, '0')),
       ELT(1 + seq MOD 3, 'ENTERQUEUE', 'CONNECT', 'COMPLETECALLER'), '', '74951234567', '1'
FROM seq_1_to_300;
-- The installer's account: every right on this database, none elsewhere.
CREATE USER IF NOT EXISTS '$db_user'@'127.0.0.1' IDENTIFIED BY '$db_password';
GRANT ALL PRIVILEGES ON $db_name.* TO '$db_user'@'127.0.0.1';
SQL
}
make_asterisk_database
echo "cdr: $(mariadb --no-defaults --protocol=socket --socket="$socket" -uroot -N \
  -e "SELECT COUNT(*) FROM $db_name.cdr") call records"

say "Starting a private Docker engine"
engine_started=1
docker_host=$("$root/scripts/docker-engine.sh" start "$run/engine")
echo "DOCKER_HOST=$docker_host ($(DOCKER_HOST=$docker_host /usr/bin/docker version \
  --format 'Docker Engine {{.Server.Version}}'))"
# The installer and the commands shown below use Debian's docker client (whatever
# other docker the host has), only this engine, and no configuration of the host's.
mkdir -p "$run/bin" "$run/docker-config"
ln -s /usr/bin/docker "$run/bin/docker"
unset DOCKER_CONTEXT DOCKER_TLS_VERIFY DOCKER_CERT_PATH
export DOCKER_HOST=$docker_host DOCKER_CONFIG=$run/docker-config

say "Building the image archive quorvel_local_$version offline"
archive=$run/site/quorvel_local_$version.tgz
PATH=$run/bin:/usr/bin:/bin:/usr/sbin:/sbin "$root/scripts/make-image-archive.sh" "$version" "$archive"

say "Starting the stand-in vendor service and download site on 127.0.0.1:$standin_port"
setsid "$build/tests/standin/zorvak-standin" --customer "$fid" --version "$version" \
  --archive "$archive" --port "$standin_port" \
  --cert "$build/test-ca/server.pem" --key "$build/test-ca/server.key" \
  </dev/null >"$run/standin.log" 2>&1 &
standin_pid=$!
waited=0
until grep -qs 'serving' "$run/standin.log"; do
  kill -0 "$standin_pid" 2>/dev/null || { cat "$run/standin.log" >&2; fail "the stand-in service did not start"; }
  waited=$((waited + 1))
  [ "$waited" -le 300 ] || { cat "$run/standin.log" >&2; fail "the stand-in service did not start serving within 30 s"; }
  sleep 0.1
done
head -n 1 "$run/standin.log"

# Recordings that the container will see under /var/www/html/public/user/$fid/...
recordings=$run/recordings
mkdir -p "$recordings" "$run/work"
for n in 1 2 3; do
  printf 'stand-in recording %s\n' "$n" >"$recordings/in-10$n-$n.wav"
done

answers() {
  cat <<EOF
  Enter                                       (after the backup warning)
  ZorvakID                                    $fid
  IP-адрес сервера БД                         127.0.0.1
  порт сервера БД                             $db_port
  имя БД                                      $db_name   (Enter takes the default)
  имя пользователя БД                         $db_user
  пароль пользователя БД                      $db_password   (not shown while typed)
  путь к файлам записей разговоров            $recordings
                                              (type it: Enter would take the installer's
                                              default $default_recordings,
                                              a directory of this host)
The installer prints this host's address at the end; in the demonstration the
page answers on loopback only: http://127.0.0.1:$web_port

EOF
}

# Whether the page answers with status 200, trying for about 10 s.
page_answers() {
  local page=""
  for _ in $(seq 50); do
    page=$(timeout 5 bash -c "exec 3<>/dev/tcp/127.0.0.1/$web_port &&
      printf 'GET / HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n' >&3 && cat <&3" 2>/dev/null || true)
    if [[ "$page" == "HTTP/1.0 200"* || "$page" == "HTTP/1.1 200"* ]]; then
      echo "http://127.0.0.1:$web_port answers: $(grep -o '<title>[^<]*</title>' <<<"$page")"
      return 0
    fi
    sleep 0.2
  done
  return 1
}

# Back to the state before the first run, with the same stand-ins running: the
# database as the installer first found it, no container, image or archive.
prepare_next_run() {
  say "Putting the database and the Docker engine back as they were before the first run"
  make_asterisk_database
  local ids
  ids=$(/usr/bin/docker ps -aq)
  # shellcheck disable=SC2086
  [ -z "$ids" ] || /usr/bin/docker rm -f $ids >/dev/null
  /usr/bin/docker image rm -f "quorvel_local_$version" >/dev/null 2>&1 || true
  rm -f "$run/work/"quorvel_local_*
}

as_root() { mariadb --no-defaults --protocol=socket --socket="$socket" -uroot "$@"; }

# The check before the run, when wanted: its output is kept to be compared with
# what the run then sends. Returns 1 when there is nothing to compare (the check
# was not wanted, or it found obstacles and the administrator goes on all the
# same), 2 when the administrator wants to check again.
check_first() {
  printf '\nRun the check first (zorvak-installer --check: the same answers, nothing is changed,\nthe exact plan of the run)? [Y/n] '
  local reply=y
  read -r reply || reply=n
  case "$reply" in n | N | no) return 1 ;; esac
  as_root -e "SET GLOBAL log_output = 'TABLE'; SET GLOBAL general_log = ON"
  say "The check starts now. Type the same answers:"
  answers
  local check_status=0
  (cd "$run/work" && PATH="$run/bin:/usr/bin:/bin" "$build/zorvak-installer" --check) |
    tee "$run/check.out" || check_status=${PIPESTATUS[0]}
  say "The check finished (status $check_status)"
  # Only what the run sends from here on is compared with the plan.
  as_root -e "TRUNCATE TABLE mysql.general_log"
  [ "$check_status" -ne 0 ] || return 0
  cat <<EOF
The check found what would stop the installation: the lines marked [стоп] above say
what and what to do. Put it right and answer n below to check again, or go on to see
the installation stop where the check said it would.
EOF
  printf 'Run the installation anyway? [y/N] '
  reply=n
  read -r reply || reply=n
  # Either way nothing is compared: the check printed no complete plan.
  as_root -e "SET GLOBAL general_log = OFF"
  case "$reply" in y | Y | yes) return 1 ;; esac
  return 2
}

# The run's statements against the check's plan.
compare_with_plan() {
  as_root -N -e "SELECT HEX(argument) FROM mysql.general_log WHERE user_host LIKE '$db_user[%'
    AND command_type IN ('Query', 'Execute')" >"$run/run-statements.hex"
  as_root -e "SET GLOBAL general_log = OFF"
  # The reads that the run's database steps may send, as the installer's code defines them.
  "$build/tests/zorvak-step-reads" >"$run/step-reads"
  python3 "$root/scripts/compare-plan.py" "$run/check.out" "$run/run-statements.hex" \
    "$run/step-reads" || true
}

while :; do
  checked=0
  check_status=0
  check_first || check_status=$?
  case "$check_status" in
    0) checked=1 ;;
    2) continue ;;
  esac
  say "The installer starts now. Type these answers:"
  answers
  status=0
  (cd "$run/work" && PATH="$run/bin:/usr/bin:/bin" "$build/zorvak-installer") || status=$?
  if [ "$checked" -eq 1 ] && [ "$status" -eq 0 ]; then
    compare_with_plan
  elif [ "$checked" -eq 1 ]; then
    as_root -e "SET GLOBAL general_log = OFF"
    echo "The run stopped before its end: what it sent is not compared with the check's plan."
  fi

  if [ "$status" -eq 0 ]; then
    say "The installer finished (status 0)"
    page_answers && break
    echo "http://127.0.0.1:$web_port does not answer, although the run reported success."
    status=1
  else
    say "The installer's run failed (status $status)"
    cat <<EOF
The installer stopped at the step that failed; the lines just above say which and why:
its message, then the line with the date and time (its standard error) that gives the
error itself. In the demonstration the usual cause is an answer typed differently from
the list (the database port, user or password). What ran before the failure stays
done: the tables it made in $db_name, the image it loaded.
EOF
  fi
  cat <<EOF

The stand-ins still run. Either:
  r  run the installer again against them: the database is put back as it was before
     the first run, and the container, the image and the archive are removed (no rebuild);
  s  stop everything the demonstration started (also Enter, or end of input).
EOF
  printf 'r or s? '
  answer=s
  read -r answer || answer=s
  case "$answer" in
    r | R) prepare_next_run ;;
    *) exit "$status" ;;
  esac
done

cat <<EOF

Look around while everything still runs (another terminal, as root):
  the database:   mariadb --no-defaults -h 127.0.0.1 -P $db_port -u $db_user -p'$db_password' $db_name
                  (as root: mariadb --no-defaults --socket=$socket -uroot $db_name)
  the container:  DOCKER_HOST=$docker_host /usr/bin/docker ps
                  DOCKER_HOST=$docker_host /usr/bin/docker inspect quorvel_local_$version
                  DOCKER_HOST=$docker_host /usr/bin/docker exec quorvel_local_$version \\
                    /bin/busybox ls /var/www/html/public/user/$fid/some/path/to/files/
  the page:       http://127.0.0.1:$web_port (curl http://127.0.0.1:$web_port/)
EOF
printf '\nPress Enter to stop everything the demonstration started... '
read -r _ || true
exit 0
