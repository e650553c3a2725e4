#!/usr/bin/env bash
# The fleet test: Debian's Ansible drives zorvak-installer through the
# collection in ansible/ansible_collections/zorvak/installer against emulated
# PBX hosts (tests/fleet/pbx-host.sh: each its own root filesystem, network
# namespace, sshd, MariaDB with an Asterisk database, the stand-in vendor
# service and download site, the stand-in docker), reached over SSH from a
# control namespace of the test's own through veth pairs (10.88.N.1 <-> 10.88.N.2).
#
#   fleet_test.sh BUILD_DIR
#
# The test is a set of independent scenarios, each on hosts of its own made
# anew from the template: ZORVAK_FLEET_SCENARIOS (default: all, in this order)
# names those to run, e.g. ZORVAK_FLEET_SCENARIOS="finish unreachable":
#   preflight    the check across the fleet, one host blocked: nothing changes
#   own-check    an integrator's play with check_mode: true, on new hosts and on
#                hosts rolled out: only the check runs, nothing changes
#   canary       the canary blocked: the roll-out stops after it
#   batches      the limit of blocked hosts stops the batches; then past one
#                blocked host, which the limit of failures does not count
#   finish       a run stopped half-way, finished by the next roll-out
#   unreachable  a host cut off mid-run, its installer going on; rolled out again
#   second       a second roll-out with nothing changed
#   archive      a roll-out with the image archive given (--archive), no download
#   online       a roll-out with --online while a PBX writes into its database
#   deb          the Debian package: checked unpacked, installed by the run
#   upgrade      the vendor names a new version: pinned to the old one, refused
#                everywhere; then the upgrade, one host's new version not
#                answering: that host rolled back to its old version, the others
#                upgraded, the summary saying so
# After each, the password is searched for in every host's files and the
# control machine's. ZORVAK_FLEET_HOSTS (default 5, at least 5) sets the number
# of hosts of each scenario; the phases' times go to BUILD_DIR/fleet-times.txt. Everything runs in a PID,
# network and mount namespace of its own: its end (however it comes: CTest's
# timeout kills unshare, which takes its child with it) ends every process the
# test started, and the hosts' mounts and links go with their namespaces.
set -euo pipefail
build=$(cd "${1:?usage: fleet_test.sh BUILD_DIR}" && pwd)
root=$(cd "$(dirname "$0")/../.." && pwd)
hosts=${ZORVAK_FLEET_HOSTS:-5}

fail() {
  echo "FAIL: $*"
  exit 1
}
[[ $(id -u) == 0 ]] || {
  echo "SKIP: needs root (namespaces, mounts)"
  exit 77
}
for tool in ansible-playbook ansible-lint ansible-vault /usr/sbin/sshd ssh-keygen unshare nsenter; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/install-deps.sh installs it)"
done
((hosts >= 5)) || fail "ZORVAK_FLEET_HOSTS must be at least 5"

if [[ ${ZORVAK_FLEET_STAGE:-outside} == outside ]]; then
  exec unshare --net --mount --uts --pid --fork --kill-child --mount-proc --propagation private \
    env ZORVAK_FLEET_STAGE=control "$0" "$@"
fi

# ---------------------------------------------------------------- set-up
started=$SECONDS
phase_start=$SECONDS
times=$build/fleet-times.txt
: >"$times"
phase() {  # NAME: the time since the previous phase ended
  printf '%-40s %4d s\n' "$1" $((SECONDS - phase_start)) | tee -a "$times"
  phase_start=$SECONDS
}
work=$build/fleet
rm -rf "$work"
mkdir -p "$work"
# The SSH control sockets: a short path (a socket's name has 108 bytes at most).
cp_dir=$(mktemp -d /tmp/zfleet.XXXXXX)
host_pids=()
cleanup() {
  local status=$?
  # unshare blocks SIGTERM while its child runs; SIGKILL ends it, and --kill-child
  # then ends the host's first process, and with it the whole host.
  for pid in "${host_pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  for pid in "${host_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  "$root/scripts/test-mariadb.sh" stop "$work/template" 2>/dev/null || true
  rm -rf "$cp_dir"
  if [[ $status == 0 && -z ${ZORVAK_KEEP_WORK:-} ]]; then rm -rf "$work"; fi
  exit $status
}
trap cleanup EXIT
ip link set lo up
hostname fleet-control

# The database password, a secret: it must appear in no log, result, file on a
# host or line of Ansible's output.
secret="Fl33t-$(head -c 12 /dev/urandom | od -An -tx1 | tr -d ' \n')-pw"

echo "== the PBX's database, once, as a template"
"$root/scripts/test-mariadb.sh" start "$work/template" 3306 >/dev/null
sql_template() { mariadb --no-defaults --protocol=socket --socket="$work/template/mariadbd.sock" -uroot "$@"; }
{
  echo "CREATE DATABASE asteriskcdrdb; USE asteriskcdrdb;"
  cat "$root/tests/fixtures/asterisk_cdr.sql"
  cat <<'SQL'
INSERT INTO cdr (calldate, clid, src, dst, dcontext, channel, dstchannel, lastapp, duration, billsec,
                 disposition, uniqueid, recordingfile)
  SELECT '2025-03-01 08:00:00' + INTERVAL seq MINUTE, CONCAT('"Caller ', seq, '" <7900', seq, '>'),
         CONCAT('7900', seq), CONCAT('1', seq MOD 40), 'from-internal', CONCAT('SIP/7900', seq, '-0001'),
         CONCAT('SIP/1', seq MOD 40, '-0002'), 'Dial', seq MOD 300, seq MOD 240,
         IF(seq MOD 7 = 0, 'NO ANSWER', 'ANSWERED'), CONCAT('1740000000.', seq),
         IF(seq MOD 3 = 0, CONCAT('rec-', seq, '.wav'), '')
  FROM seq_1_to_400;
CREATE TABLE cel (id int(11) NOT NULL AUTO_INCREMENT, eventtype varchar(30) NOT NULL,
  eventtime datetime NOT NULL, cid_name varchar(80) NOT NULL, cid_num varchar(80) NOT NULL,
  uniqueid varchar(150) NOT NULL, linkedid varchar(150) NOT NULL, PRIMARY KEY (id))
  ENGINE=MyISAM DEFAULT CHARSET=latin1;
INSERT INTO cel (eventtype, eventtime, cid_name, cid_num, uniqueid, linkedid)
  SELECT 'CHAN_START', '2025-03-01 08:00:00' + INTERVAL seq MINUTE, 'Caller', CONCAT('7900', seq),
         CONCAT('1740000000.', seq), CONCAT('1740000000.', seq) FROM seq_1_to_200;
CREATE TABLE queue_log (id int(10) unsigned NOT NULL AUTO_INCREMENT, time varchar(26) NOT NULL DEFAULT '',
  callid varchar(40) NOT NULL DEFAULT '', queuename varchar(20) NOT NULL DEFAULT '',
  agent varchar(40) NOT NULL DEFAULT '', event varchar(20) NOT NULL DEFAULT '',
  data varchar(100) NOT NULL DEFAULT '', PRIMARY KEY (id)) ENGINE=MyISAM DEFAULT CHARSET=latin1;
INSERT INTO queue_log (time, callid, queuename, agent, event, data)
  SELECT CONCAT('2025-03-01 08:', LPAD(seq MOD 60, 2, '0'), ':00'), CONCAT('1740000000.', seq), 'support',
         'SIP/101', 'CONNECT', '3' FROM seq_1_to_100;
SQL
  for from in 127.0.0.1 localhost; do
    echo "CREATE USER 'asterisk'@'$from' IDENTIFIED BY '$secret';"
    echo "GRANT ALL PRIVILEGES ON asteriskcdrdb.* TO 'asterisk'@'$from';"
  done
} | sql_template
"$root/scripts/test-mariadb.sh" stop "$work/template"
phase "template database"

echo "== keys, the release, the inventory"
mkdir -p "$work/ssh" "$work/release" "$work/inventory/group_vars/pbx" "$work/ansible-home"
ssh-keygen -q -t ed25519 -N '' -C fleet-control -f "$work/ssh/id"
ssh-keygen -q -t ed25519 -N '' -C fleet-host -f "$work/ssh/host_key"
# Stripped, as the release's is: the copy to every host is then small.
strip -o "$work/release/zorvak-installer" "$build/zorvak-installer"
(cd "$work/release" && sha256sum zorvak-installer >SHA256SUMS)
{
  echo "[pbx]"
  for n in $(seq "$hosts"); do
    echo "pbx$n ansible_host=10.88.$n.2 zorvak_id=F2$(printf '%04d' "$n")"
  done
  cat <<EOF
[pbx:vars]
ansible_user=root
zorvak_db_user=asterisk
zorvak_db_host=127.0.0.1
zorvak_db_port=3306
zorvak_executable=$work/release/zorvak-installer
EOF
} >"$work/inventory/hosts.ini"
for n in $(seq "$hosts"); do
  echo "10.88.$n.2 $(cut -d' ' -f1-2 "$work/ssh/host_key.pub")"
done >"$work/ssh/known_hosts"
# The password in the vault, as an integrator keeps it.
head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n' >"$work/vault-pass"
chmod 600 "$work/vault-pass"
printf 'vault_zorvak_db_password: "%s"\n' "$secret" >"$work/inventory/group_vars/pbx/vault.yml"
ansible-vault encrypt --vault-password-file "$work/vault-pass" "$work/inventory/group_vars/pbx/vault.yml" >/dev/null
printf 'zorvak_db_password: "{{ vault_zorvak_db_password }}"\n' >"$work/inventory/group_vars/pbx/vars.yml"
cat >"$work/ansible.cfg" <<EOF
[defaults]
inventory = $work/inventory/hosts.ini
collections_path = $root/ansible
vault_password_file = $work/vault-pass
private_key_file = $work/ssh/id
interpreter_python = /usr/bin/python3
callbacks_enabled = zorvak.installer.fleet_summary, ansible.posix.profile_tasks
forks = 20
timeout = 20
host_key_checking = True
retry_files_enabled = False
local_tmp = $work/ansible-home/tmp
[ssh_connection]
pipelining = True
control_path_dir = $cp_dir
ssh_args = -o ControlMaster=auto -o ControlPersist=120s -o ServerAliveInterval=3 -o ServerAliveCountMax=2 -o UserKnownHostsFile=$work/ssh/known_hosts -o StrictHostKeyChecking=yes -o IdentitiesOnly=yes
EOF
export ANSIBLE_CONFIG=$work/ansible.cfg ANSIBLE_HOME=$work/ansible-home ANSIBLE_NOCOLOR=1
export ANSIBLE_FORCE_COLOR=0 ANSIBLE_STDOUT_CALLBACK=default
# Ansible refuses a locale whose encoding is not UTF-8 (LC_ALL=C among them);
# C.UTF-8 is on every Debian machine, whatever the caller's locale.
export LC_ALL=C.UTF-8
collection=$root/ansible/ansible_collections/zorvak/installer
phase "keys, release, inventory"


# ---------------------------------------------------------------- the hosts
# Ends the hosts of the scenario before (their mounts and links go with their
# namespaces) and the SSH connections to them.
hosts_down() {
  local pid socket link
  for pid in "${host_pids[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  for pid in "${host_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  host_pids=()
  # A namespace goes some time after its last process: its links go now.
  for link in $(ip -o link show | sed -n 's/^[0-9]*: \(fl[0-9]*\)@.*/\1/p'); do
    ip link del "$link" 2>/dev/null || true
  done
  for socket in "$cp_dir"/*; do
    [[ -S $socket ]] && ssh -o ControlPath="$socket" -O exit fleet-host >/dev/null 2>&1 || true
  done
  rm -f "$cp_dir"/*
}
# $hosts new hosts from the template, each reached over its link.
hosts_up() {
  local n dir pid
  hosts_down
  for n in $(seq "$hosts"); do
    dir=$work/hosts/pbx$n
    rm -rf "$dir"
    mkdir -p "$dir/ssh"
    cp "$work/ssh/host_key" "$dir/ssh/host_key"
    cp "$work/ssh/id.pub" "$dir/ssh/authorized_keys"
    echo "F2$(printf '%04d' "$n")" >"$dir/zorvak_id"
    unshare --net --mount --uts --pid --fork --kill-child --propagation private \
      "$root/tests/fleet/pbx-host.sh" "pbx$n" "$dir" "$work/template/data" "$build" \
      </dev/null >"$dir/host.log" 2>&1 &
    host_pids[n]=$!
  done
  # The links, once each namespace exists (unshare has made it before it runs the host).
  for n in $(seq "$hosts"); do
    pid=${host_pids[n]}
    for _ in $(seq 100); do
      [[ $(readlink "/proc/$pid/ns/net") != "$(readlink /proc/self/ns/net)" ]] && break
      sleep 0.02
    done
    ip link add "fl$n" type veth peer name eth0 netns "$pid"
    ip addr add "10.88.$n.1/24" dev "fl$n"
    ip link set "fl$n" up
    nsenter -t "$pid" -n sh -c "ip addr add 10.88.$n.2/24 dev eth0 && ip link set eth0 up &&
      ip route add default via 10.88.$n.1"
  done
  for n in $(seq "$hosts"); do
    dir=$work/hosts/pbx$n
    for _ in $(seq 600); do
      [[ -e $dir/ready ]] && break
      kill -0 "${host_pids[n]}" 2>/dev/null || { cat "$dir/host.log"; fail "pbx$n did not start"; }
      sleep 0.1
    done
    [[ -e $dir/ready ]] || { cat "$dir/host.log"; fail "pbx$n did not get ready"; }
  done
  phase "$scenario: hosts up ($hosts)"
}

# SQL on host N's database, as its root over the socket.
host_sql() {
  local n=$1
  shift
  nsenter -t "${host_pids[n]}" -m -n chroot "$work/hosts/pbx$n/root" \
    mariadb --no-defaults --protocol=socket --socket=/var/lib/pbx-mysql/mariadbd.sock -uroot -N -B "$@"
}
# In host N's mount namespace.
on_host() {
  local n=$1
  shift
  nsenter -t "${host_pids[n]}" -m -n chroot "$work/hosts/pbx$n/root" "$@"
}
# Everything a check must leave as it was: each table's checksum, the columns,
# indexes, triggers and views, the users' rights, and the containers run.
host_state() {
  local n=$1 tables
  tables=$(host_sql "$n" -e "SELECT CONCAT('\`', table_schema, '\`.\`', table_name, '\`')
    FROM information_schema.tables WHERE table_type = 'BASE TABLE'
    AND table_schema NOT IN ('mysql', 'information_schema', 'performance_schema', 'sys')
    ORDER BY table_schema, table_name" | paste -sd, -)
  host_sql "$n" -e "CHECKSUM TABLE $tables EXTENDED"
  host_sql "$n" -e "SELECT table_schema, table_name, column_name, column_type, collation_name
    FROM information_schema.columns WHERE table_schema = 'asteriskcdrdb' ORDER BY 1, 2, ordinal_position;
    SELECT table_name, index_name, column_name FROM information_schema.statistics
      WHERE table_schema = 'asteriskcdrdb' ORDER BY 1, 2, seq_in_index;
    SELECT table_name, engine, table_collation FROM information_schema.tables
      WHERE table_schema = 'asteriskcdrdb' ORDER BY 1;
    SELECT trigger_name FROM information_schema.triggers;
    SELECT * FROM information_schema.schema_privileges ORDER BY 1, 2, 3, 4;"
  echo "containers:"
  on_host "$n" cat /var/lib/fake-docker/containers
}
# Every file that host N's changes hold (its overlay's upper layer) but its
# database's own (compared by host_state), the stand-in docker's record of its
# calls, root's pyenv shims (which the login shell of this test machine's
# root refreshes on every SSH session) and sshd's record of logins in /var/log: each file's path, mode, owner, size,
# time and checksum; each directory's path, mode and owner (a directory that a
# check's temporary directory came and went in is copied up, its time changed),
# but for Ansible's own directories, ~/.ansible/tmp and ~/.ansible_async, which
# it makes on a host's first connection (any file left in them still shows).
host_files() {
  local n=$1
  nsenter -t "${host_pids[n]}" -m sh -c 'cd "$1" && find . \( -path ./var/lib/pbx-mysql -o \
      -path ./var/lib/fake-docker/calls -o -path ./root/.pyenv -o -path ./var/log \) -prune -o -type d -printf "%p %m %u\n" -o \
      -printf "%p %m %u %s %T@\n" | sort | grep -vx "\(\./root\|\./var/tmp\|\./var\|\.\|\./root/\.ansible\|\./root/\.ansible/tmp\|\./root/\.ansible_async\) [0-9]* root" &&
    find . \( -path ./var/lib/pbx-mysql -o -path ./var/lib/fake-docker/calls -o -path ./root/.pyenv -o -path ./var/log \) -prune -o \
      -type f -exec sha256sum {} + | sort' sh "$work/hosts/pbx$n/layer/upper"
}
snapshot() {  # LABEL
  local _
  for n in $(seq "$hosts"); do
    # Ansible's async wrapper removes its own temporary directory a few seconds
    # after the job it watched ended.
    for _ in $(seq 100); do
      [[ -z $(nsenter -t "${host_pids[n]}" -m find "$work/hosts/pbx$n/layer/upper/root/.ansible/tmp" \
        -mindepth 1 -maxdepth 1 -name 'ansible-tmp-*' 2>/dev/null) ]] && break
      sleep 0.2
    done
  done
  for n in $(seq "$hosts"); do
    host_state "$n" >"$work/state-$1-pbx$n"
    host_files "$n" >"$work/files-$1-pbx$n"
  done
}
same_files() {  # BEFORE AFTER HOST...: no file of the hosts changed
  local before=$1 after=$2 n
  shift 2
  for n in "$@"; do
    diff "$work/files-$before-pbx$n" "$work/files-$after-pbx$n" >/dev/null ||
      fail "files of pbx$n changed between $before and $after: $(diff "$work/files-$before-pbx$n" "$work/files-$after-pbx$n" | head -20)"
  done
}
same_state() {  # BEFORE AFTER HOST...
  local before=$1 after=$2 n
  shift 2
  for n in "$@"; do
    diff "$work/state-$before-pbx$n" "$work/state-$after-pbx$n" >/dev/null ||
      fail "pbx$n changed between $before and $after: $(diff "$work/state-$before-pbx$n" "$work/state-$after-pbx$n" | head -20)"
  done
}
# A right taken from or given back to the PBX's account on host N.
block() { host_sql "$1" -e "REVOKE TRIGGER ON asteriskcdrdb.* FROM 'asterisk'@'127.0.0.1', 'asterisk'@'localhost'"; }
unblock() { host_sql "$1" -e "GRANT ALL PRIVILEGES ON asteriskcdrdb.* TO 'asterisk'@'127.0.0.1', 'asterisk'@'localhost'"; }

# A playbook of the collection, its output kept; sets $status.
run_playbook() {  # NAME PLAYBOOK [ARGUMENT...]
  local name=$1 playbook=$2
  shift 2
  mkdir -p "$work/results/$name"
  set +e
  [[ $playbook == /* ]] || playbook=$collection/playbooks/$playbook
  (cd "$work" && ansible-playbook "$playbook" --diff \
    -e zorvak_results_dir="$work/results/$name" -e zorvak_async_poll=1 "$@") >"$work/ansible-$name.out" 2>&1
  status=$?
  set -e
  sed -n '/ZORVAK FLEET SUMMARY/,$p' "$work/ansible-$name.out"
  phase "$name ($playbook, status $status)"
}
# The summary's status of each host, "pbx1=blocked pbx2=would_change ...".
statuses() {
  /usr/bin/python3 -c 'import json,sys; print(" ".join("%s=%s" % (h["host"], h["status"]) for h in json.load(open(sys.argv[1]))["hosts"]))' \
    "$work/results/$1/summary.json"
}
expect_statuses() {  # RUN EXPECTED
  local got
  got=$(statuses "$1")
  [[ $got == "$2" ]] || fail "$1: the summary says '$got', expected '$2'"
}
all_hosts() {  # STATUS [HOST=STATUS...]: every host STATUS but those named
  local status=$1 n out=() override
  shift
  for n in $(seq "$hosts"); do
    override=pbx$n=$status
    for arg in "$@"; do [[ ${arg%%=*} == "pbx$n" ]] && override=$arg; done
    out+=("$override")
  done
  echo "${out[*]}"
}
fetched() {  # RUN HOST...: the result document and log of each host on the control machine
  local run=$1 host
  shift
  for host in "$@"; do
    [[ -s $work/results/$run/$host/zorvak-result.json ]] || fail "$run: no result document of $host"
    [[ -s $work/results/$run/$host/zorvak-installer.log ]] || fail "$run: no log of $host"
    /usr/bin/python3 -c 'import json,sys; json.load(open(sys.argv[1]))' "$work/results/$run/$host/zorvak-result.json" ||
      fail "$run: the result document of $host is not JSON"
  done
  [[ -s $work/results/$run/summary.csv ]] || fail "$run: no summary.csv"
  /usr/bin/python3 "$root/tests/support/validate-result.py" "$root/docs/result-schema.json" \
    "$work/results/$run"/pbx*/zorvak-result.json || fail "$run: a result document is not valid"
}

# A play of an integrator's own that makes a dry run of the role part of it.
cat >"$work/own-check.yml" <<'YML'
- name: An integrator's play with a dry run of the role
  hosts: pbx
  gather_facts: false
  check_mode: true
  roles:
    - role: zorvak.installer.pbx
YML

echo "== lint and syntax"
(cd "$collection" && ANSIBLE_COLLECTIONS_PATH=$root/ansible ansible-lint --offline -q) \
  >"$work/ansible-lint.out" 2>&1 || { cat "$work/ansible-lint.out"; fail "ansible-lint found faults"; }
for playbook in preflight rollout upgrade; do
  (cd "$work" && ansible-playbook --syntax-check "$collection/playbooks/$playbook.yml") >/dev/null ||
    fail "ansible-playbook --syntax-check $playbook.yml"
done
phase "ansible-lint, syntax checks"

every=($(seq "$hosts"))
rest=("${every[@]:3}")
last=$hosts

# No secret anywhere, the results their owner's alone: after every scenario.
secret_search() {
  local loose n
  loose=$(find "$work/results"/* \( -type f ! -perm 600 \) -o \( -type d ! -perm 700 \))
  [[ -z $loose ]] || fail "$scenario: results others may read: $loose"
  if grep -rlF -- "$secret" "$work/results" "$work"/ansible-*.out "$work/ansible-home" "$cp_dir"; then
    fail "$scenario: the database password is in the files above"
  fi
  for n in $(seq "$hosts"); do
    # Every file the host's runs wrote, but the database's own files.
    if nsenter -t "${host_pids[n]}" -m grep -rlF --exclude-dir=pbx-mysql -- "$secret" \
      "$work/hosts/pbx$n/layer/upper"; then
      fail "$scenario: the database password is in a file on pbx$n"
    fi
  done
}
# The database and the container of a host that a run completed.
installed() {  # HOST...
  local n
  for n in "$@"; do
    [[ $(host_sql "$n" -e "SELECT COUNT(*) FROM asteriskcdrdb.a_company") == 1 ]] ||
      fail "$scenario: pbx$n has no company record"
    [[ $(host_sql "$n" -e "SELECT COUNT(*) FROM information_schema.views
        WHERE table_schema = 'asteriskcdrdb' AND table_name LIKE 'F2%'") == 3 ]] || fail "$scenario: pbx$n lacks the views"
    on_host "$n" grep -qx quorvel_local_3.1 /var/lib/fake-docker/containers || fail "$scenario: pbx$n runs no container"
  done
}
# Host N's cel held under a read lock by a session of its own (the check reads
# it; a run's conversion of it waits): holds until unlock.
lock_cel() {  # N
  host_sql "$1" -e "LOCK TABLES asteriskcdrdb.cel READ; SELECT SLEEP(900)" >/dev/null 2>&1 &
  locker=$!
  for _ in $(seq 100); do
    [[ -n $(host_sql "$1" -e "SELECT id FROM information_schema.processlist WHERE info = 'SELECT SLEEP(900)'") ]] && return
    sleep 0.1
  done
  fail "$scenario: the lock on pbx$1's cel was not taken"
}
unlock_cel() {  # N
  host_sql "$1" -e "KILL $(host_sql "$1" -e "SELECT id FROM information_schema.processlist WHERE info = 'SELECT SLEEP(900)'")"
  wait "$locker" || true
}

scenario_preflight() {
  echo "== preflight: pbx3 blocked (its account lacks TRIGGER), nothing changes anywhere"
  block 3
  snapshot preflight-before
  run_playbook preflight preflight.yml
  snapshot preflight-after
  same_state preflight-before preflight-after "${every[@]}"
  same_files preflight-before preflight-after "${every[@]}"
  [[ $status != 0 ]] || fail "the preflight with a blocked host ended with status 0"
  expect_statuses preflight "$(all_hosts would_change pbx3=blocked)"
  /usr/bin/python3 - "$work/results/preflight/summary.json" <<'PY' || fail "the preflight's summary does not name pbx3's finding"
import json, sys
rows = {h["host"]: h for h in json.load(open(sys.argv[1]))["hosts"]}
assert rows["pbx3"]["stops"].split() == ["db_rights_missing"], rows["pbx3"]
assert "TRIGGER" in rows["pbx3"]["message"], rows["pbx3"]
assert all(not r["stops"] for h, r in rows.items() if h != "pbx3"), rows
PY
  fetched preflight "${every[@]/#/pbx}"
  for n in $(seq "$hosts"); do
    [[ -z $(on_host "$n" find /var/tmp -maxdepth 1 -name 'zorvak-check.*') ]] ||
      fail "the preflight left its temporary directory on pbx$n"
    on_host "$n" test ! -e /var/lib/zorvak-installer || fail "the preflight made the run's directory on pbx$n"
  done
  grep -q '^+' "$work/ansible-preflight.out" || fail "the preflight's --diff showed no plan"
}

scenario_own_check() {
  echo "== an integrator's play with check_mode: true on new hosts: only the check runs, nothing changes"
  snapshot own-check-before
  run_playbook own-check-new "$work/own-check.yml"
  snapshot own-check-new
  same_state own-check-before own-check-new "${every[@]}"
  same_files own-check-before own-check-new "${every[@]}"
  [[ $status == 0 ]] || { tail -50 "$work/ansible-own-check-new.out"; fail "the own check ended with status $status"; }
  expect_statuses own-check-new "$(all_hosts would_change)"
  fetched own-check-new "${every[@]/#/pbx}"

  echo "== the same play on hosts rolled out: only the check runs, nothing changes"
  run_playbook own-check-rollout rollout.yml -e '{"zorvak_serial": [1, 4]}'
  [[ $status == 0 ]] || { tail -50 "$work/ansible-own-check-rollout.out"; fail "the roll-out ended with status $status"; }
  snapshot own-check-rolled-out
  for n in $(seq "$hosts"); do on_host "$n" cat /var/lib/fake-docker/calls >"$work/calls-before-$n"; done
  run_playbook own-check-done "$work/own-check.yml"
  [[ $status == 0 ]] || { tail -50 "$work/ansible-own-check-done.out"; fail "the own check ended with status $status"; }
  expect_statuses own-check-done "$(all_hosts nothing_to_do)"
  snapshot own-check-done
  same_state own-check-rolled-out own-check-done "${every[@]}"
  same_files own-check-rolled-out own-check-done "${every[@]}"
  for n in $(seq "$hosts"); do
    on_host "$n" cat /var/lib/fake-docker/calls | tail -n +$(($(wc -l <"$work/calls-before-$n") + 1)) |
      grep -E '^(run|load|rm|stop|start|create|pull)( |$)' && fail "the own check ran docker for real on pbx$n"
  done
  return 0
}

scenario_canary() {
  echo "== roll-out: the canary pbx1 blocked, the roll-out stops at it"
  block 1
  snapshot canary-before
  run_playbook canary rollout.yml -e '{"zorvak_serial": [1, 2]}'
  snapshot canary-after
  same_state canary-before canary-after "${every[@]}"
  [[ $status != 0 ]] || fail "the roll-out with a blocked canary ended with status 0"
  expect_statuses canary "$(all_hosts not_run pbx1=blocked)"
}

scenario_batches() {
  echo "== roll-out, no blocked host allowed: pbx3 blocked in the second batch, the third never starts"
  block 3
  snapshot batches-before
  run_playbook batches-limit rollout.yml -e '{"zorvak_serial": [1, 2], "zorvak_max_blocked": 0}'
  snapshot batches-limit
  same_state batches-before batches-limit 3 "${rest[@]}"
  [[ $status != 0 ]] || fail "the roll-out past its limit of blocked hosts ended with status 0"
  expect_statuses batches-limit "$(all_hosts not_run pbx1=changed pbx2=changed pbx3=blocked)"

  echo "== roll-out, no failure allowed: a blocked host is no failure, the batches go past pbx3"
  run_playbook batches-past rollout.yml -e '{"zorvak_serial": [1, 2], "zorvak_max_failures": 0}'
  [[ $status != 0 ]] || fail "the roll-out with a blocked host ended with status 0"
  expect_statuses batches-past "$(all_hosts changed pbx1=nothing_to_do pbx2=nothing_to_do pbx3=blocked)"
  snapshot batches-past
  same_state batches-before batches-past 3
  installed "${rest[@]}"
}

scenario_finish() {
  echo "== roll-out: pbx$last's run stops half-way (its cel locked, a lock wait of 3 s)"
  # Its check reads cel and passes; its run writes the seed rows and most of
  # the rest, then fails at the conversion of cel.
  host_sql "$last" -e "SET GLOBAL lock_wait_timeout = 3"
  lock_cel "$last"
  run_playbook finish-stopped rollout.yml -e '{"zorvak_serial": [1, 4]}'
  host_sql "$last" -e "SET GLOBAL lock_wait_timeout = DEFAULT"
  unlock_cel "$last"
  [[ $status != 0 ]] || fail "the roll-out with a failed host ended with status 0"
  expect_statuses finish-stopped "$(all_hosts changed pbx$last=failed)"
  [[ $(host_sql "$last" -e "SELECT COUNT(*) FROM asteriskcdrdb.a_company") == 1 ]] ||
    fail "the failed run of pbx$last wrote no seed rows: nothing for the next roll-out to finish"

  echo "== pbx$last's lock gone: its check takes the stopped run's seed rows as done"
  run_playbook finish-check preflight.yml --limit "pbx$last"
  [[ $status == 0 ]] || { tail -50 "$work/ansible-finish-check.out"; fail "the check of pbx$last ended with status $status"; }
  expect_statuses finish-check "pbx$last=would_change"
  /usr/bin/python3 - "$work/results/finish-check/pbx$last/zorvak-result.json" <<'PY' || fail "the check of pbx$last does not take its seed rows as done"
import json, sys
document = json.load(open(sys.argv[1]))
codes = [f["code"] for f in document["findings"]]
assert "db_seed_rows_kept" in codes and "db_already_installed" not in codes, codes
assert not any(s.startswith("INSERT INTO `a_") for s in document["plan"]["statements"]), document["plan"]
PY

  echo "== the same roll-out again: pbx$last finished, the others left as they are"
  run_playbook finish-again rollout.yml -e '{"zorvak_serial": [1, 4]}'
  [[ $status == 0 ]] || { tail -50 "$work/ansible-finish-again.out"; fail "the roll-out ended with status $status"; }
  expect_statuses finish-again "$(all_hosts nothing_to_do pbx$last=changed)"
  installed "${every[@]}"
}

scenario_unreachable() {
  echo "== roll-out: pbx2 cut off while its installer waits on a lock; the installer goes on"
  lock_cel 2
  mkdir -p "$work/results/unreachable"
  set +e
  (cd "$work" && ansible-playbook "$collection/playbooks/rollout.yml" --diff \
    -e zorvak_results_dir="$work/results/unreachable" -e zorvak_async_poll=1 \
    -e '{"zorvak_serial": [1, 4]}') >"$work/ansible-unreachable.out" 2>&1 &
  local playbook=$! n
  set -e
  # Once pbx2's run waits for the lock (its conversion of cel), its link goes down.
  for _ in $(seq 600); do
    [[ -n $(host_sql 2 -e "SELECT id FROM information_schema.processlist
        WHERE state LIKE 'Waiting for table metadata lock%'") ]] && break
    kill -0 "$playbook" 2>/dev/null || break
    sleep 0.1
  done
  ip link set fl2 down
  set +e
  wait "$playbook"
  status=$?
  set -e
  sed -n '/ZORVAK FLEET SUMMARY/,$p' "$work/ansible-unreachable.out"
  phase "$scenario: roll-out with pbx2 cut off (status $status)"
  [[ $status != 0 ]] || fail "the roll-out with an unreachable host ended with status 0"
  expect_statuses unreachable "$(all_hosts changed pbx2=unreachable)"
  /usr/bin/python3 - "$work/results/unreachable/summary.json" <<'PY' || fail "the summary does not say that pbx2's installer may still run"
import json, sys
row = [h for h in json.load(open(sys.argv[1]))["hosts"] if h["host"] == "pbx2"][0]
assert "may still" in row["message"], row
PY

  echo "== pbx2 back: its installer ends its run; the roll-out again finds it done"
  ip link set fl2 up
  unlock_cel 2
  for _ in $(seq 300); do
    on_host 2 grep -qs '"status": *"changed"' /var/lib/zorvak-installer/zorvak-result.json && break
    sleep 0.2
  done
  on_host 2 grep -qs '"status": *"changed"' /var/lib/zorvak-installer/zorvak-result.json ||
    fail "pbx2's installer did not end its run after the link came back"
  run_playbook unreachable-again rollout.yml -e '{"zorvak_serial": [1, 4]}'
  [[ $status == 0 ]] || { tail -50 "$work/ansible-unreachable-again.out"; fail "the roll-out ended with status $status"; }
  expect_statuses unreachable-again "$(all_hosts nothing_to_do)"
  installed "${every[@]}"
}

scenario_second() {
  echo "== a roll-out, then a second: no host changed"
  run_playbook second-first rollout.yml -e '{"zorvak_serial": [1, 2]}'
  [[ $status == 0 ]] || { tail -50 "$work/ansible-second-first.out"; fail "the roll-out ended with status $status"; }
  expect_statuses second-first "$(all_hosts changed)"
  fetched second-first "${every[@]/#/pbx}"
  installed "${every[@]}"
  snapshot second-before
  run_playbook second rollout.yml -e '{"zorvak_serial": [1, 2]}'
  [[ $status == 0 ]] || { tail -50 "$work/ansible-second.out"; fail "the second roll-out ended with status $status"; }
  expect_statuses second "$(all_hosts nothing_to_do)"
  grep -E '^pbx[0-9]+ +:' "$work/ansible-second.out" | grep -v 'changed=0' &&
    fail "a host reported a change in the second roll-out"
  snapshot second-after
  same_state second-before second-after "${every[@]}"
}

scenario_archive() {
  echo "== roll-out with the image archive brought from the control machine (--archive): no download"
  mkdir -p "$work/archive/image"
  printf '[{"Config":"config.json","RepoTags":["quorvel_local_3.1:latest"],"Layers":[]}]' \
    >"$work/archive/image/manifest.json"
  printf '{}' >"$work/archive/image/config.json"
  tar -czf "$work/archive/quorvel_local_3.1.tgz" -C "$work/archive/image" manifest.json config.json
  run_playbook archive rollout.yml -e '{"zorvak_serial": [1, 4]}' -e "zorvak_archive=$work/archive/quorvel_local_3.1.tgz"
  [[ $status == 0 ]] || { tail -50 "$work/ansible-archive.out"; fail "the roll-out with --archive ended with status $status"; }
  expect_statuses archive "$(all_hosts changed)"
  installed "${every[@]}"
  for n in $(seq "$hosts"); do
    /usr/bin/python3 - "$work/results/archive/pbx$n/zorvak-result.json" <<'PY' || fail "pbx$n's run did not take the archive given"
import json, sys
steps = [s["step"] for s in json.load(open(sys.argv[1]))["steps"]]
assert "archive_given" in steps and "archive_download" not in steps, steps
PY
    on_host "$n" grep -q "^load -i /var/lib/zorvak-installer/quorvel_local_3.1.tgz" /var/lib/fake-docker/calls ||
      fail "pbx$n's docker did not load the archive given: $(on_host "$n" cat /var/lib/fake-docker/calls)"
  done
}

scenario_online() {
  echo "== roll-out with --online while pbx1's PBX writes call records into its database"
  local writer n rows
  # The template's cel has a few of Asterisk's columns only: --online rebuilds
  # it with the others, NOT NULL without a default, its rows given each one's zero.
  : >"$work/online-written"
  rm -f "$work/online-stop"
  (
    for i in $(seq 100000); do
      [[ -e $work/online-stop ]] && break
      host_sql 1 -e "INSERT INTO asteriskcdrdb.cdr (calldate, src, dst, uniqueid, recordingfile)
        VALUES (NOW(), '101', '202', 'online.$i', 'online-$i.wav')" && echo "$i" >>"$work/online-written"
      sleep 0.05
    done
  ) >/dev/null 2>&1 &
  writer=$!
  run_playbook online rollout.yml -e '{"zorvak_serial": [1, 4], "zorvak_online": true}'
  touch "$work/online-stop"
  wait "$writer" || true
  [[ $status == 0 ]] || { tail -80 "$work/ansible-online.out"; fail "the roll-out with --online ended with status $status"; }
  expect_statuses online "$(all_hosts changed)"
  installed "${every[@]}"
  rows=$(wc -l <"$work/online-written")
  ((rows > 0)) || fail "the PBX wrote no call record during the roll-out"
  [[ $(host_sql 1 -e "SELECT COUNT(*) FROM asteriskcdrdb.cdr WHERE uniqueid LIKE 'online.%'") == "$rows" ]] ||
    fail "pbx1 lost call records written during --online: $rows written, $(host_sql 1 -e "SELECT COUNT(*) FROM asteriskcdrdb.cdr WHERE uniqueid LIKE 'online.%'") kept"
  for n in $(seq "$hosts"); do
    /usr/bin/python3 - "$work/results/online/pbx$n/zorvak-result.json" <<'PY' || fail "pbx$n's run was not --online"
import json, sys
assert json.load(open(sys.argv[1]))["online"] is True
PY
  done
}

# From now on the vendor names VERSION to each host given, its archive beside
# it: the host's stand-in is ended and starts again with that version.
vendor_names() {  # VERSION HOST...
  local version=$1 n before port init
  shift
  port=$(sed -n 's#^VERSION_API_URL:[A-Z]*=https://[^:/]*:\([0-9]*\)/.*#\1#p' "$build/CMakeCache.txt")
  for n in "$@"; do
    on_host "$n" sh -c "head -c 65536 /dev/urandom >/srv/zorvak/quorvel_local_$version.tgz && echo $version >/srv/zorvak/version"
    before=$(on_host "$n" cat /run/standin.pid)
    # In the host's PID namespace: that of unshare's child, the host's first process.
    init=$(cut -d' ' -f1 "/proc/${host_pids[n]}/task/${host_pids[n]}/children")
    nsenter -t "$init" -m -n -p chroot "$work/hosts/pbx$n/root" kill "$before"
    for _ in $(seq 200); do
      [[ $(on_host "$n" cat /run/standin.pid) != "$before" ]] &&
        nsenter -t "${host_pids[n]}" -n timeout 1 bash -c "exec 3<>/dev/tcp/127.0.0.1/$port" 2>/dev/null && break
      sleep 0.05
    done
    nsenter -t "${host_pids[n]}" -n timeout 1 bash -c "exec 3<>/dev/tcp/127.0.0.1/$port" 2>/dev/null ||
      fail "$scenario: pbx$n's stand-in did not start again with version $version"
  done
}
# What host N's web interface answers (the name of the container serving it).
web_answer() { nsenter -t "${host_pids[$1]}" -n curl -s --max-time 5 http://127.0.0.1:8768/ || true; }

scenario_upgrade() {
  echo "== upgrade: every host installed at 3.1; then the vendor names 3.2, whose web interface on pbx3 never answers"
  local n
  run_playbook upgrade-install rollout.yml -e '{"zorvak_serial": [1, 4]}'
  [[ $status == 0 ]] || { tail -50 "$work/ansible-upgrade-install.out"; fail "the roll-out ended with status $status"; }
  expect_statuses upgrade-install "$(all_hosts changed)"
  installed "${every[@]}"
  vendor_names 3.2 "${every[@]}"
  on_host 3 sh -c 'echo quorvel_local_3.2 >/var/lib/fake-docker/unhealthy'

  echo "== zorvak_version pins 3.1: the check refuses every host, nothing changes"
  snapshot upgrade-before
  run_playbook upgrade-pinned upgrade.yml -e zorvak_version=3.1 -e '{"zorvak_serial": [1, 4]}'
  snapshot upgrade-pinned
  same_state upgrade-before upgrade-pinned "${every[@]}"
  same_files upgrade-before upgrade-pinned "${every[@]}"
  [[ $status != 0 ]] || fail "the upgrade pinned to another version ended with status 0"
  expect_statuses upgrade-pinned "$(all_hosts blocked)"
  /usr/bin/python3 - "$work/results/upgrade-pinned/summary.json" <<'PY' || fail "the pinned upgrade's summary does not name the versions"
import json, sys
for row in json.load(open(sys.argv[1]))["hosts"]:
    assert row["stops"].split() == ["pinned_other_version"], row
    assert "3.2" in row["message"] and "3.1" in row["message"], row
    assert (row["version_before"], row["version_after"]) == ("3.1", "3.1"), row
PY

  echo "== zorvak_version pins 3.2: the canary, then the batch; pbx3's 3.2 not healthy, rolled back to 3.1"
  run_playbook upgrade upgrade.yml -e zorvak_version=3.2 -e zorvak_health_timeout=3 -e '{"zorvak_serial": [1, 4]}'
  [[ $status != 0 ]] || fail "the upgrade with a host rolled back ended with status 0"
  expect_statuses upgrade "$(all_hosts changed pbx3=rolled_back)"
  fetched upgrade "${every[@]/#/pbx}"
  /usr/bin/python3 - "$work/results/upgrade/summary.json" "$work/results/upgrade/pbx3/zorvak-result.json" <<'PY' ||
import json, sys
for row in json.load(open(sys.argv[1]))["hosts"]:
    after = "3.1" if row["host"] == "pbx3" else "3.2"
    assert (row["version_before"], row["version_after"]) == ("3.1", after), row
    if row["host"] == "pbx3":
        assert "version_unhealthy" in row["stops"].split(), row
document = json.load(open(sys.argv[2]))
assert document["status"] == "rolled_back" and document["installed_version"] == "3.1", document
assert "going_back" in [s["step"] for s in document["steps"]], document["steps"]
assert any(f["code"] == "version_unhealthy_log" and "bind() to 0.0.0.0:80 failed" in f["text"]
           for f in document["findings"]), document["findings"]
PY
    fail "the upgrade's summary or pbx3's result does not say what happened"
  for n in $(seq "$hosts"); do
    local version=3.2
    ((n == 3)) && version=3.1
    [[ $(on_host "$n" cat /var/lib/fake-docker/containers) == "quorvel_local_$version" ]] ||
      fail "pbx$n runs $(on_host "$n" cat /var/lib/fake-docker/containers | paste -sd' '), not quorvel_local_$version alone"
    [[ $(web_answer "$n") == "quorvel_local_$version" ]] || fail "pbx$n's web interface is not version $version's: $(web_answer "$n")"
  done
  # The upgraded hosts keep the previous version's image for a rollback.
  on_host 1 grep -q '"quorvel_local_3.1"' /var/lib/fake-docker/engine.json || fail "pbx1 did not keep the image of 3.1"
}

scenario_deb() {
  echo "== the Debian package: its check from the package unpacked, its run installs it"
  local n deb=$work/deb-release/zorvak-installer_0.0.0-fleet_amd64.deb
  rm -rf "$work/deb-release" "$work/deb-root"
  mkdir -p "$work/deb-release" "$work/deb-root/DEBIAN" "$work/deb-root/usr/bin"
  install -m 0755 "$work/release/zorvak-installer" "$work/deb-root/usr/bin/zorvak-installer"
  printf 'Package: zorvak-installer\nVersion: 0.0.0-fleet\nArchitecture: amd64\nMaintainer: fleet test <fleet@zorvak.test>\nDescription: the installer of the fleet test\n' \
    >"$work/deb-root/DEBIAN/control"
  dpkg-deb --root-owner-group -b "$work/deb-root" "$deb" >/dev/null
  (cd "$work/deb-release" && sha256sum "$(basename "$deb")" >SHA256SUMS)
  snapshot deb-before
  run_playbook deb-check preflight.yml -e "zorvak_executable=$deb"
  [[ $status == 0 ]] || { tail -50 "$work/ansible-deb-check.out"; fail "the preflight with the package ended with status $status"; }
  expect_statuses deb-check "$(all_hosts would_change)"
  snapshot deb-checked
  same_state deb-before deb-checked "${every[@]}"
  same_files deb-before deb-checked "${every[@]}"
  run_playbook deb rollout.yml -e '{"zorvak_serial": [1, 4]}' -e "zorvak_executable=$deb"
  [[ $status == 0 ]] || { tail -50 "$work/ansible-deb.out"; fail "the roll-out with the package ended with status $status"; }
  expect_statuses deb "$(all_hosts changed)"
  installed "${every[@]}"
  for n in $(seq "$hosts"); do
    [[ $(on_host "$n" dpkg-query -W -f '${Version}' zorvak-installer) == 0.0.0-fleet ]] ||
      fail "pbx$n has not the package installed"
  done
}

all_scenarios="preflight own-check canary batches finish unreachable second archive online deb upgrade"
for scenario in ${ZORVAK_FLEET_SCENARIOS:-$all_scenarios}; do
  [[ " $all_scenarios " == *" $scenario "* ]] || fail "no scenario $scenario (there are: $all_scenarios)"
done
for scenario in ${ZORVAK_FLEET_SCENARIOS:-$all_scenarios}; do
  echo "==== scenario $scenario"
  hosts_up
  "scenario_${scenario//-/_}"
  secret_search
  phase "$scenario: done"
done
hosts_down

echo "== figures"
cat "$times"
printf '%-40s %4d s\n' "total ($hosts hosts)" $((SECONDS - started)) | tee -a "$times"
echo "ok: $hosts hosts, scenarios ${ZORVAK_FLEET_SCENARIOS:-$all_scenarios}"
