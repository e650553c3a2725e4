#!/usr/bin/env bash
# The collection on this machine alone (no root, no network): Debian's Ansible
# drives the role and its playbooks against two hosts of the local connection,
# each with a directory of its own, and a stand-in for zorvak-installer
# (ansible/.../tests/standin-installer) that records the arguments of every call.
#   - check mode, however it is asked for (--check, a play's, a role entry's and
#     an include's check_mode, the preflight), on a new host and on one rolled
#     out before: every call has --check, and the host's files are as before;
#   - every failure says what failed, in the task's message and in the summary;
#   - the module's own unit tests, ansible-doc and the whole collection's lint.
#
#   collection_test.sh WORK_DIR
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
collection=$root/ansible/ansible_collections/zorvak/installer
work=${1:?usage: collection_test.sh WORK_DIR}
rm -rf "$work"
mkdir -p "$work"
work=$(cd "$work" && pwd)
fail() {
  echo "FAIL: $*"
  exit 1
}
export PYTHONDONTWRITEBYTECODE=1

echo "== the module's unit tests"
(cd "$collection" && /usr/bin/python3 -m unittest discover -s tests/unit) >"$work/unit.out" 2>&1 ||
  { cat "$work/unit.out"; fail "the module's unit tests"; }

echo "== ansible-doc and ansible-lint"
export ANSIBLE_COLLECTIONS_PATH=$root/ansible ANSIBLE_HOME=$work/ansible-home ANSIBLE_NOCOLOR=1
for plugin in "zorvak.installer.installer_run" "zorvak.installer.run_mode" "-t role zorvak.installer.pbx" \
  "-t callback zorvak.installer.fleet_summary"; do
  # shellcheck disable=SC2086
  ansible-doc $plugin >"$work/doc.out" 2>&1 || { cat "$work/doc.out"; fail "ansible-doc $plugin"; }
  grep -q "^\[WARNING\]\|^ERROR" "$work/doc.out" && { cat "$work/doc.out"; fail "ansible-doc $plugin warns"; }
done
(cd "$collection" && ansible-lint --offline -q) >"$work/lint.out" 2>&1 || { cat "$work/lint.out"; fail "ansible-lint"; }

# The secret: in no file of the test's when it ends.
secret="Loc4l-$(head -c 8 /dev/urandom | od -An -tx1 | tr -d ' \n')-pw"
mkdir -p "$work/release" "$work/inventory/group_vars/pbx" "$work/hosts"
install -m 0755 "$collection/tests/standin-installer" "$work/release/zorvak-installer"
(cd "$work/release" && sha256sum zorvak-installer >SHA256SUMS)
cat >"$work/inventory/hosts.ini" <<INI
[pbx]
old zorvak_id=F10001
new zorvak_id=F10002
[pbx:vars]
ansible_connection=local
ansible_python_interpreter=/usr/bin/python3
zorvak_db_user=asterisk
zorvak_executable=$work/release/zorvak-installer
zorvak_workdir=$work/hosts/{{ inventory_hostname }}/var/lib/zorvak-installer
zorvak_remote_tmp=$work/hosts/{{ inventory_hostname }}/var/tmp
INI
printf 'zorvak_db_password: "%s"\n' "$secret" >"$work/inventory/group_vars/pbx/secret.yml"
cat >"$work/inventory/group_vars/pbx/env.yml" <<YML
zorvak_environment:
  ZSTANDIN_RECORD: "$work/calls-{{ inventory_hostname }}"
  ZSTANDIN_STATE: "$work/state-{{ inventory_hostname }}"
  ZSTANDIN_CHECK: "{{ lookup('ansible.builtin.env', 'ZSTANDIN_CHECK_' ~ inventory_hostname) or lookup('ansible.builtin.env', 'ZSTANDIN_CHECK') }}"
  ZSTANDIN_RUN: "{{ lookup('ansible.builtin.env', 'ZSTANDIN_RUN_' ~ inventory_hostname) or lookup('ansible.builtin.env', 'ZSTANDIN_RUN') }}"
  ZSTANDIN_INSTALLED: "3.0"
  ZSTANDIN_ESTIMATE: "{{ lookup('ansible.builtin.env', 'ZSTANDIN_ESTIMATE') }}"
YML
cat >"$work/ansible.cfg" <<CFG
[defaults]
inventory = $work/inventory/hosts.ini
collections_path = $root/ansible
callbacks_enabled = zorvak.installer.fleet_summary
retry_files_enabled = False
local_tmp = $work/ansible-home/tmp
remote_tmp = $work/ansible-home/remote-tmp
[ssh_connection]
pipelining = True
CFG
export ANSIBLE_CONFIG=$work/ansible.cfg ANSIBLE_STDOUT_CALLBACK=default ANSIBLE_ASYNC_DIR=$work/ansible-home/async
for host in old new; do mkdir -p "$work/hosts/$host/var/tmp"; done

# An integrator's plays, each a way of asking for a check.
cat >"$work/plain.yml" <<'YML'
- name: The role as an integrator's play includes it
  hosts: pbx
  gather_facts: false
  roles:
    - role: zorvak.installer.pbx
YML
cat >"$work/play-check.yml" <<'YML'
- name: A play of the integrator's own, check_mode on the play
  hosts: pbx
  gather_facts: false
  check_mode: true
  roles:
    - role: zorvak.installer.pbx
YML
cat >"$work/role-check.yml" <<'YML'
- name: A play of the integrator's own, check_mode on the role's entry
  hosts: pbx
  gather_facts: false
  roles:
    - role: zorvak.installer.pbx
      check_mode: true
YML
cat >"$work/include-check.yml" <<'YML'
- name: A play of the integrator's own, check_mode on the include
  hosts: pbx
  gather_facts: false
  tasks:
    - name: Something of the integrator's before
      ansible.builtin.debug:
        msg: before
    - name: The dry run
      ansible.builtin.include_role:
        name: zorvak.installer.pbx
        apply:
          check_mode: true
YML
cat >"$work/block-check.yml" <<'YML'
- name: A play of the integrator's own, check_mode on a block
  hosts: pbx
  gather_facts: false
  tasks:
    - name: The dry run
      check_mode: true
      block:
        - name: The role
          ansible.builtin.import_role:
            name: zorvak.installer.pbx
YML

# Sets $status; the output in $work/NAME.out, the results in $work/results/NAME.
play() {  # NAME PLAYBOOK [ARGUMENT...]
  local name=$1 playbook=$2
  shift 2
  set +e
  (cd "$work" && ansible-playbook "$playbook" -e zorvak_results_dir="$work/results/$name" \
    -e zorvak_async_poll=1 "$@") >"$work/$name.out" 2>&1
  status=$?
  set -e
}
# Every file of a host: path, mode, size, time, checksum (the time of the
# directory that the check's temporary directory was made and removed in aside).
files() {
  (cd "$work/hosts/$1" && find . -path ./var/tmp -printf '%p %m\n' -o -printf '%p %m %s %T@\n' | sort &&
    find . -type f -exec sha256sum {} + | sort)
}
summary() {  # NAME: "host=status ..." from summary.json
  /usr/bin/python3 -c 'import json,sys; print(" ".join("%s=%s" % (h["host"], h["status"]) for h in json.load(open(sys.argv[1]))["hosts"]))' \
    "$work/results/$1/summary.json"
}
message() {  # NAME HOST: the summary's message for HOST
  /usr/bin/python3 -c 'import json,sys; print([h for h in json.load(open(sys.argv[1]))["hosts"] if h["host"] == sys.argv[2]][0]["message"])' \
    "$work/results/$1/summary.json" "$2"
}
calls_without_check() { cat "$work"/calls-* 2>/dev/null | grep -v '"--check"' || true; }

echo "== a run on 'old' only"
play rollout-old plain.yml --limit old
[[ $status == 0 ]] || { cat "$work/rollout-old.out"; fail "the run on old ended with status $status"; }
[[ $(summary rollout-old) == "old=changed" ]] || fail "rollout-old: $(summary rollout-old)"
rm -f "$work"/calls-*

echo "== check mode, however it is asked for"
for way in "--check:plain.yml --check" "play:play-check.yml" "role:role-check.yml" "include:include-check.yml" \
  "block:block-check.yml" "preflight:$collection/playbooks/preflight.yml"; do
  name=${way%%:*}
  for host in old new; do files "$host" >"$work/before-$host"; done
  # shellcheck disable=SC2086
  play "check-$name" ${way#*:}
  [[ $status == 0 ]] || { cat "$work/check-$name.out"; fail "check ($name) ended with status $status"; }
  [[ -z $(calls_without_check) ]] || fail "check ($name) ran the installer without --check: $(calls_without_check)"
  [[ $(cat "$work"/calls-old "$work"/calls-new | wc -l) == 2 ]] || fail "check ($name): not one check on each host"
  [[ $(summary "check-$name") == "old=nothing_to_do new=would_change" ]] ||
    fail "check ($name): the summary says $(summary "check-$name")"
  for host in old new; do
    files "$host" >"$work/after-$host"
    diff "$work/before-$host" "$work/after-$host" || fail "check ($name) changed files of $host"
    [[ -s $work/results/check-$name/$host/zorvak-result.json ]] || fail "check ($name): no result of $host"
  done
  rm -f "$work"/calls-*
done

echo "== every failure says what failed"
# NAME ENVIRONMENT STATUS WORDS: a run on 'new' that fails; WORDS in the task's
# message (the output) and in the summary's message.
while IFS='|' read -r name env expected words; do
  rm -f "$work/state-new"
  # shellcheck disable=SC2086
  (export $env; play "fail-$name" plain.yml --limit new ${extra:-}) || true
  # play sets status in a subshell: read the summary instead.
  got=$(summary "fail-$name")
  [[ $got == "new=$expected" ]] || { cat "$work/fail-$name.out"; fail "fail-$name: the summary says $got"; }
  grep -q Traceback "$work/fail-$name.out" && fail "fail-$name: a traceback"
  grep -qF -- "$words" "$work/fail-$name.out" || { cat "$work/fail-$name.out"; fail "fail-$name: the task's message lacks '$words'"; }
  message "fail-$name" new | grep -qF -- "$words" || fail "fail-$name: the summary's message lacks '$words': $(message "fail-$name" new)"
done <<'CASES'
blocked|ZSTANDIN_CHECK=blocked|blocked|Нет права TRIGGER
failed|ZSTANDIN_RUN=failed|failed|at the step database
no-result|ZSTANDIN_RUN=none|failed|wrote no result document
garbage|ZSTANDIN_RUN=garbage|failed|not JSON
killed|ZSTANDIN_RUN=kill|failed|killed by SIGKILL
CASES
rm -f "$work/state-new"
(export ZSTANDIN_RUN=sleep:30; play fail-timeout plain.yml --limit new -e zorvak_async_timeout=3) || true
[[ $(summary fail-timeout) == "new=timeout" ]] || { cat "$work/fail-timeout.out"; fail "fail-timeout: $(summary fail-timeout)"; }
message fail-timeout new | tr "\n" " " | grep -q "did not end within 3 s (given) and was stopped.*run begins (sleep:30)" ||
  fail "fail-timeout: the summary's message: $(message fail-timeout new)"
# Without zorvak_async_timeout the limit follows the check's estimate (here
# 0 s, floored at 2 s by the module's own parameter in a play of the test's).
cat >"$work/estimate.yml" <<'YML'
- name: The role with the module's floor lowered, as a test lowers it
  hosts: pbx
  gather_facts: false
  module_defaults:
    zorvak.installer.installer_run:
      timeout_floor: 2
  roles:
    - role: zorvak.installer.pbx
YML
rm -f "$work/state-new"
(export ZSTANDIN_RUN=sleep:30 ZSTANDIN_ESTIMATE=0; play fail-estimate estimate.yml --limit new) || true
[[ $(summary fail-estimate) == "new=timeout" ]] || { cat "$work/fail-estimate.out"; fail "fail-estimate: $(summary fail-estimate)"; }
message fail-estimate new | tr "\n" " " | grep -q "did not end within 2 s (3.0 x the check's estimate of 0 s, at least 2 s).*run begins (sleep:30)" ||
  fail "fail-estimate: the summary's message: $(message fail-estimate new)"
(export ZSTANDIN_ESTIMATE=0; play estimate-again estimate.yml --limit new) || true
[[ $(summary estimate-again) == "new=changed" ]] || { cat "$work/estimate-again.out"; fail "estimate-again: the next roll-out did not finish it: $(summary estimate-again)"; }

echo "== the backup command: run before the installer, a failing one refuses the run"
rm -f "$work"/calls-* "$work/state-new"
play backup-fails plain.yml --limit new -e '{"zorvak_backup_command": "echo no-room >&2; exit 3"}'
[[ $status != 0 ]] || fail "backup-fails: the play ended with status 0"
[[ ! -s $work/calls-new ]] || fail "backup-fails: the installer ran: $(cat "$work/calls-new")"
[[ $(summary backup-fails) == "new=error" ]] || fail "backup-fails: the summary says $(summary backup-fails)"
grep -qF "status 3; zorvak-installer was not started. no-room" "$work/backup-fails.out" ||
  { cat "$work/backup-fails.out"; fail "backup-fails: the task's message does not say why"; }
play backup-ok plain.yml --limit new -e "{\"zorvak_backup_command\": \"test ! -e $work/state-new && touch $work/backup-new\"}"
[[ $status == 0 && -e $work/backup-new && $(summary backup-ok) == "new=changed" ]] ||
  { cat "$work/backup-ok.out"; fail "backup-ok: $(summary backup-ok)"; }
rm -f "$work"/calls-*
play backup-check plain.yml --check --limit new -e "{\"zorvak_backup_command\": \"touch $work/backup-in-check\"}"
[[ ! -e $work/backup-in-check ]] || fail "backup-check: the backup ran in check mode"

echo "== the results directory from the inventory: the playbooks keep to it"
printf 'zorvak_results_dir: "%s"\n' "$work/results/from-inventory" >"$work/inventory/group_vars/pbx/results.yml"
(cd "$work" && ansible-playbook "$collection/playbooks/preflight.yml" -e zorvak_async_poll=1) >"$work/inventory-dir.out" 2>&1 ||
  { cat "$work/inventory-dir.out"; fail "the preflight with the results directory in the inventory"; }
for file in summary.json old/zorvak-result.json new/zorvak-result.json; do
  [[ -s $work/results/from-inventory/$file ]] || fail "the preflight did not write $file where the inventory says"
done
[[ ! -e $work/zorvak-results ]] || fail "the preflight wrote its results to the playbook's default"
rm "$work/inventory/group_vars/pbx/results.yml"

echo "== the roll-out: the canary by variable, blocked hosts counted apart"
rm -f "$work"/calls-* "$work"/state-*
play canary-var "$collection/playbooks/rollout.yml" -e zorvak_canary=new
[[ $status == 0 ]] || { cat "$work/canary-var.out"; fail "canary-var ended with status $status"; }
# The canary's whole run comes before the other host's first call.
[[ $(stat -c %Y "$work/calls-new") -le $(stat -c %Y "$work/calls-old") ]] || fail "canary-var: old ran before new"
sed -n '/TASK \[zorvak.installer.pbx : Wait for the installer\]/,/^$/p' "$work/canary-var.out" | head -3 | grep -q '\[new\]' ||
  { cat "$work/canary-var.out"; fail "canary-var: the first installer waited for is not new's"; }
rm -f "$work"/calls-* "$work"/state-*
(export ZSTANDIN_CHECK_new=blocked; play canary-blocked "$collection/playbooks/rollout.yml" -e zorvak_canary=new) || true
[[ $(summary canary-blocked) == "new=blocked old=not_run" ]] || { cat "$work/canary-blocked.out"; fail "canary-blocked: $(summary canary-blocked)"; }
[[ ! -e $work/calls-old ]] || fail "canary-blocked: old ran after a blocked canary"
# With old as the canary and new blocked in the next batch: the limit of
# failures (0) is not reached by a blocked host; that of blocked hosts (0) is.
rm -f "$work"/calls-* "$work"/state-*
(export ZSTANDIN_CHECK_new=blocked; play blocked-apart "$collection/playbooks/rollout.yml" \
  -e '{"zorvak_canary": "old", "zorvak_serial": [1, 1], "zorvak_max_failures": 0}') || true
[[ $(summary blocked-apart) == "old=changed new=blocked" ]] || { cat "$work/blocked-apart.out"; fail "blocked-apart: $(summary blocked-apart)"; }

echo "== the upgrade: the check across the fleet, the canary, a host rolled back; a rollback"
rm -f "$work"/calls-* "$work"/state-*
(export ZSTANDIN_RUN_new=rolled_back; play upgrade "$collection/playbooks/upgrade.yml" -e zorvak_canary=old \
  -e zorvak_health_timeout=9 -e zorvak_version=3.1) || true
[[ $(summary upgrade) == "old=changed new=rolled_back" ]] || { cat "$work/upgrade.out"; fail "upgrade: $(summary upgrade)"; }
/usr/bin/python3 - "$work/results/upgrade/summary.json" "$work" <<'PY' || fail "upgrade: the summary's versions or the calls"
import json, sys
rows = {h["host"]: h for h in json.load(open(sys.argv[1]))["hosts"]}
assert (rows["old"]["version_before"], rows["old"]["version_after"]) == ("3.0", "3.1"), rows["old"]
assert (rows["new"]["version_before"], rows["new"]["version_after"]) == ("3.0", "3.0"), rows["new"]
assert "version_unhealthy" in rows["new"]["stops"].split(), rows["new"]
for host in ("old", "new"):
    calls = [json.loads(line)["argv"] for line in open("%s/calls-%s" % (sys.argv[2], host))]
    firsts = [[a for a in c if a in ("--check", "--upgrade", "--rollback")] for c in calls]
    # The fleet's check, then the roll-out's check and upgrade.
    assert firsts == [["--check", "--upgrade"]] * 2 + [["--upgrade"]], (host, calls)
    assert calls[-1][calls[-1].index("--health-timeout") + 1] == "9", calls
PY
grep -qx "product_version=3.1" "$work/hosts/old/var/lib/zorvak-installer/zorvak-answers" ||
  fail "upgrade: zorvak_version is not the answer product_version"
# The canary rolled back stops the upgrade: the other host, checked, never runs.
rm -f "$work"/calls-* "$work"/state-*
(export ZSTANDIN_RUN_new=rolled_back; play upgrade-stop "$collection/playbooks/upgrade.yml" -e zorvak_canary=new) || true
[[ $(summary upgrade-stop) == "old=not_run new=rolled_back" ]] || { cat "$work/upgrade-stop.out"; fail "upgrade-stop: $(summary upgrade-stop)"; }
grep -q '"--upgrade"' <(grep -v '"--check"' "$work/calls-old") && fail "upgrade-stop: old was upgraded after a rolled back canary"
rm -f "$work"/calls-*
play rollback plain.yml --limit old -e zorvak_action=rollback
[[ $status == 0 && $(summary rollback) == "old=changed" ]] || { cat "$work/rollback.out"; fail "rollback: $(summary rollback)"; }
grep -q '"--check"' "$work/calls-old" && fail "rollback: a check ran: $(cat "$work/calls-old")"
grep -q '"--rollback"' "$work/calls-old" || fail "rollback: no --rollback: $(cat "$work/calls-old")"

echo "== the results their owner's alone"
loose=$(find "$work/results" \( -type f ! -perm 600 \) -o \( -type d ! -perm 700 \))
[[ -z $loose ]] || fail "results others may read: $loose"

echo "== no secret in any file"
if grep -rlF --exclude-dir=inventory -- "$secret" "$work"; then fail "the password is in the files above"; fi
echo "ok: check mode changed nothing and ran only --check every way it was asked; every failure said what failed"
