#!/usr/bin/python
# -*- coding: utf-8 -*-
# Runs zorvak-installer on the managed host in its driven mode: the answers from
# the task's variables, the database password on the installer's standard
# input, the outcome from the result document that the installer writes.
from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
---
module: installer_run
short_description: Check or run zorvak-installer on a PBX host
description:
  - Writes the answers file (mode 0600, no secret in it) in O(workdir) and runs
    C(zorvak-installer --check --answers FILE --result FILE) there; unless in check
    mode, and only when that check says C(would_change), it then runs
    C(zorvak-installer --answers FILE --result FILE). C(--online) and C(--archive)
    are added when asked.
  - The database password reaches the installer on its standard input (from
    O(db_password), or through the named pipe O(handover_pipe)) or from a file of
    the host's (O(db_password_file)); it is never on the installer's command line,
    in the answers file or in the task's result.
  - O(operation) chooses what runs after the check - C(install) (the run),
    C(upgrade) (C(zorvak-installer --check --upgrade), then C(--upgrade) with
    C(--health-timeout)) or C(rollback) (C(--rollback), which has no check).
  - C(changed) comes from the result document's C(status) (C(changed) after a run,
    an upgrade or a rollback, C(would_change) after a check), never from the
    installer's text. An upgrade whose new version was not healthy and was
    rolled back (C(rolled_back)) fails the task, with its findings.
  - The installer's run is bounded in time - O(timeout) seconds when given; else
    O(timeout_factor) times the check's estimate (C(estimated_seconds) of its
    result document), at least O(timeout_floor) seconds, and 7200 seconds when
    the check gave no estimate. An installer that outlives it is stopped with
    SIGTERM (it then writes its result document and log) and the task fails with
    C(timeout) and the last lines of the log; what it did stays done, and the
    next run finishes it.
  - Every failure says what failed in C(msg) and RV(failure) - a check that is
    C(blocked) (the codes and texts of the findings that stop it), a run that
    C(failed) (the step and the last lines of the log), a result document that is
    missing or cannot be read, an installer ended by a signal.
version_added: "1.0.0"
options:
  executable:
    description: Path of zorvak-installer on the managed host.
    type: path
    required: true
  workdir:
    description:
      - Directory the installer runs in (it must exist). Its log, the answers file,
        the result document and the image archive are kept there.
      - In check mode give a directory made for the check (the role makes a temporary
        one and removes it); see the check mode attribute.
    type: path
    required: true
  answers:
    description: The named answers (zorvak_id, db_user; db_host, db_port, db_name,
      recordings, host_ip, product_version - the version pinned). Empty values are
      left out.
    type: dict
    required: true
  db_password:
    description:
      - The database password, given to the installer on its standard input.
      - One of O(db_password), O(db_password_file) and O(handover_pipe) is required.
    type: str
  db_password_file:
    description:
      - A file on the host holding the password (mode 0600), given to the installer
        with C(--db-password-file).
    type: path
  handover_pipe:
    description:
      - A path on the host where the module makes a named pipe (mode 0600), waits
        O(handover_wait) seconds for the password to be written into it (the
        M(zorvak.installer.password_handover) action does), removes it, and gives the
        password to the installer on its standard input. The password is then in no
        module argument and no file, also under C(async), whose module arguments
        wait on the host's disk while it runs.
    type: path
  handover_wait:
    description: Seconds to wait for the password at O(handover_pipe).
    type: int
    default: 120
  check_only:
    description:
      - Only C(zorvak-installer --check), as in check mode, whatever the task's check
        mode. For a check under C(async), which Ansible does not allow in check mode.
    type: bool
    default: false
  online:
    description: Run (or check) with C(--online).
    type: bool
    default: false
  archive:
    description: Image archive on the managed host, used instead of the download.
    type: path
  operation:
    description:
      - C(install) - the check, then the run; C(upgrade) - C(--check --upgrade),
        then C(--upgrade); C(rollback) - C(--rollback) alone (in check mode, or with
        O(check_only), nothing runs).
    type: str
    choices: [install, upgrade, rollback]
    default: install
  health_timeout:
    description: Seconds an upgrade or a rollback waits for the new version's web
      interface (C(--health-timeout)); the installer's default when not given.
    type: int
  timeout:
    description:
      - Longest time of the installer in seconds (the check and the run together);
        0 takes it from the check's estimate (see the description).
    type: int
    default: 0
  timeout_factor:
    description: The check's estimate is multiplied by this for the run's time limit.
    type: float
    default: 3.0
  timeout_floor:
    description: The shortest time limit taken from an estimate, in seconds.
    type: int
    default: 1800
  result_name:
    description: File name of the result document in O(workdir).
    type: str
    default: zorvak-result.json
attributes:
  check_mode:
    support: partial
    details:
      - In check mode only C(zorvak-installer --check) runs, which changes nothing on
        the host or in its database. The module still writes its answers file, and the
        installer its result document and log, in O(workdir) (replacing the ones there),
        so O(workdir) should be a directory of the check's own.
  diff_mode:
    support: full
    details:
      - With C(--diff) a check's C(would_change) shows the plan, every statement and
        docker command.
author:
  - Zorvak
"""

EXAMPLES = r"""
- name: Check the PBX
  zorvak.installer.installer_run:
    executable: /var/lib/zorvak-installer/zorvak-installer
    workdir: /var/lib/zorvak-installer
    answers:
      zorvak_id: F10001
      db_user: asterisk
    db_password: "{{ vault_zorvak_db_password }}"
  check_mode: true
"""

RETURN = r"""
status:
  description: The result document's status.
  returned: when the installer wrote its result document
  type: str
  sample: would_change
findings:
  description: The findings (code, level, text).
  returned: when the installer wrote its result document
  type: list
  elements: dict
stops:
  description: The codes of the findings whose level is C(stop).
  returned: when the installer wrote its result document
  type: list
  elements: str
result:
  description: The result document as the installer wrote it.
  returned: when the installer wrote its result document
  type: dict
result_path:
  description: Path of the result document on the managed host.
  type: str
  returned: always
log_path:
  description: Path of the installer's log on the managed host.
  type: str
  returned: always
rc:
  description: The installer's exit status (negative - killed by that signal).
  type: int
  returned: when the installer ran
failure:
  description:
    - What failed, for a failed task - C(blocked), C(failed) (the run or the check
      failed), C(rolled_back) (an upgrade's new version was not healthy; the
      previous one runs again), C(timeout) (the installer outlived its time limit
      and was stopped), C(no_result) (no result document, or one that cannot be
      read), C(signal) (the installer was ended by a signal), C(not_started),
      C(arguments).
  type: str
  returned: on failure
  sample: blocked
installed_version:
  description: The version in service before an upgrade or a rollback (the result
    document's C(installed_version)).
  type: str
  returned: after an upgrade, its check or a rollback on a host with an installation
time_limit:
  description: The run's time limit in seconds, and where it came from.
  type: dict
  returned: when the installer ran
log_lines:
  description: The last lines of the installer's log, for a failed task.
  type: list
  elements: str
  returned: on failure
"""

import errno
import json
import os
import signal
import subprocess
import time

from ansible.module_utils.basic import AnsibleModule

ANSWER_KEYS = ("zorvak_id", "db_user", "db_host", "db_port", "db_name", "recordings", "host_ip",
               "product_version")
# Without an estimate from the check, the run's time limit (the former default).
DEFAULT_TIME_LIMIT = 7200
# An installer stopped at its time limit gets this long to write its result.
STOP_GRACE = 60


def answers_text(answers):
    """The answers file: one key=value a line, the keys in a fixed order."""
    lines = ["# Written by zorvak.installer.installer_run; holds no secret."]
    for key in ANSWER_KEYS:
        value = answers.get(key)
        if value is None or str(value) == "":
            continue
        lines.append("%s=%s" % (key, value))
    return "\n".join(lines) + "\n"


def plan_text(plan):
    """The check's plan as the diff shows it: the statements, then the docker commands."""
    if not plan:
        return ""
    out = []
    for statement in plan.get("statements") or []:
        out.append(statement)
    for command in plan.get("docker") or []:
        out.append(" ".join(command))
    return "\n".join(out) + ("\n" if out else "")


def stop_findings(document):
    return [f for f in document.get("findings") or [] if isinstance(f, dict) and f.get("level") == "stop"]


def findings_text(findings):
    """code: text; code: text (the texts on one line)."""
    return "; ".join("%s: %s" % (f.get("code"), " ".join(str(f.get("text") or "").split())) for f in findings)


def signal_name(number):
    try:
        return signal.Signals(number).name
    except ValueError:
        return "signal %d" % number


def exit_text(rc):
    """How the installer ended, in words: "exit 1", "killed by SIGKILL"."""
    if rc is None:
        return "not started"
    if rc < 0:
        return "killed by %s" % signal_name(-rc)
    if rc > 128 and rc - 128 < 65:
        return "exit %d (%s)" % (rc, signal_name(rc - 128))
    return "exit %d" % rc


def log_tail(path, lines=20):
    """The last lines of the installer's log, [] when there is none."""
    try:
        with open(path, "rb") as f:
            f.seek(0, os.SEEK_END)
            size = f.tell()
            f.seek(max(0, size - 65536))
            data = f.read()
    except (IOError, OSError):
        return []
    return data.decode("utf-8", "replace").splitlines()[-lines:]


def read_result(path):
    """The result document: (document, None), or (None, why it cannot be had)."""
    try:
        with open(path, "rb") as f:
            data = f.read()
    except (IOError, OSError) as error:
        if getattr(error, "errno", None) == errno.ENOENT:
            return None, "wrote no result document"
        return None, "left a result document that cannot be read (%s)" % error
    try:
        document = json.loads(data.decode("utf-8"))
    except ValueError as error:
        return None, "left a result document that is not JSON (%s)" % error
    if not isinstance(document, dict) or not isinstance(document.get("status"), str):
        return None, "left a result document without a status"
    return document, None


def decide(document, check_mode):
    """What the task reports for a result document: (failure, changed, message).

    failure is None for a success, else "blocked" or "failed"."""
    status = document.get("status")
    stops = stop_findings(document)
    if status == "nothing_to_do":
        return None, False, "nothing to do"
    if status == "would_change":
        return None, True, "would change" if check_mode else "checked: would change"
    if status == "changed" and not check_mode:
        return None, True, "changed"
    if status == "rolled_back" and not check_mode:
        unhealthy = [f for f in document.get("findings") or [] if isinstance(f, dict)
                     and f.get("code") == "version_unhealthy"]
        return "rolled_back", True, "rolled back: %s; the previous version %s runs again" % (
            findings_text(unhealthy) or "the new version was not healthy",
            document.get("installed_version") or "")
    if status == "blocked":
        return "blocked", False, "blocked: " + (findings_text(stops) or "no finding says why")
    if status == "changed":
        return "failed", True, "a check reported changed"
    failed_steps = [s.get("step") for s in document.get("steps") or []
                    if isinstance(s, dict) and s.get("status") == "failed"]
    parts = []
    if failed_steps:
        parts.append("at the step %s" % failed_steps[-1])
    if stops:
        parts.append(findings_text(stops))
    if status != "failed":
        parts.insert(0, "unknown status %r" % status)
    return "failed", False, "failed" + (": " + "; ".join(parts) if parts else "")


def time_limit(given, estimate, factor, floor):
    """The run's time limit in seconds and where it came from: the one given, else
    factor times the check's estimate, at least floor; DEFAULT_TIME_LIMIT without one."""
    if given and given > 0:
        return int(given), "given"
    if isinstance(estimate, (int, float)) and not isinstance(estimate, bool) and estimate >= 0:
        return max(int(floor), int(round(factor * estimate))), "%s x the check's estimate of %d s, at least %d s" % (
            factor, estimate, floor)
    return DEFAULT_TIME_LIMIT, "the check gave no estimate"


def run_bounded(command, cwd, data, limit):
    """Runs command with data on its standard input for at most limit seconds:
    (rc, stdout, stderr, outlived). One that outlives it is sent SIGTERM (the
    installer writes its result document and log), then SIGKILL after STOP_GRACE."""
    environ = dict(os.environ, LANG="C.UTF-8", LC_ALL="C.UTF-8")
    process = subprocess.Popen(command, cwd=cwd, env=environ, stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    payload = (data + "\n").encode("utf-8") if data is not None else b""
    outlived = False
    try:
        stdout, stderr = process.communicate(payload, timeout=max(1, limit))
    except subprocess.TimeoutExpired:
        outlived = True
        process.terminate()
        try:
            stdout, stderr = process.communicate(timeout=STOP_GRACE)
        except subprocess.TimeoutExpired:
            process.kill()
            stdout, stderr = process.communicate()
    return (process.returncode, stdout.decode("utf-8", "replace"), stderr.decode("utf-8", "replace"),
            outlived)


class _Timeout(Exception):
    pass


def _alarm(signum, frame):
    raise _Timeout()


def receive_password(path, wait):
    """The password written into a named pipe made at path: (password, None), or
    (None, why not). The pipe is removed however this ends."""
    if os.path.lexists(path):
        os.unlink(path)
    try:
        os.mkfifo(path, 0o600)
    except OSError as error:
        return None, "cannot make the password's pipe %s: %s" % (path, error)
    previous = signal.signal(signal.SIGALRM, _alarm)
    signal.alarm(max(1, wait))
    data = b""
    try:
        fd = os.open(path, os.O_RDONLY)
        try:
            while True:
                chunk = os.read(fd, 4096)
                if not chunk or len(data) > 65536:
                    break
                data += chunk
        finally:
            os.close(fd)
    except _Timeout:
        return None, "the password did not come through %s within %d s" % (path, wait)
    finally:
        signal.alarm(0)
        signal.signal(signal.SIGALRM, previous)
        if os.path.lexists(path):
            os.unlink(path)
    text = data.decode("utf-8", "replace")
    if text.endswith("\n"):
        text = text[:-1]
    if not text:
        return None, "an empty password came through %s" % path
    return text, None


def main():
    module = AnsibleModule(
        argument_spec=dict(
            executable=dict(type="path", required=True),
            workdir=dict(type="path", required=True),
            answers=dict(type="dict", required=True),
            db_password=dict(type="str", no_log=True),
            db_password_file=dict(type="path", no_log=False),
            online=dict(type="bool", default=False),
            check_only=dict(type="bool", default=False),
            archive=dict(type="path"),
            result_name=dict(type="str", default="zorvak-result.json"),
            handover_pipe=dict(type="path"),
            handover_wait=dict(type="int", default=120),
            operation=dict(type="str", default="install", choices=["install", "upgrade", "rollback"]),
            health_timeout=dict(type="int"),
            timeout=dict(type="int", default=0),
            timeout_factor=dict(type="float", default=3.0),
            timeout_floor=dict(type="int", default=1800),
        ),
        supports_check_mode=True,
        mutually_exclusive=[("db_password", "db_password_file", "handover_pipe")],
        required_one_of=[("db_password", "db_password_file", "handover_pipe")],
    )
    params = module.params
    unknown = sorted(set(params["answers"]) - set(ANSWER_KEYS))
    if unknown:
        module.fail_json(msg="unknown answers: %s" % ", ".join(unknown), failure="arguments")
    for value in params["answers"].values():
        if value is not None and ("\n" in str(value) or "\r" in str(value)):
            module.fail_json(msg="an answer holds a line break", failure="arguments")
    db_password = params["db_password"]
    if params["handover_pipe"]:
        db_password, why = receive_password(params["handover_pipe"], params["handover_wait"])
        if db_password is None:
            module.fail_json(msg=why, failure="password")
        # Not among the parameters, which the module's result repeats (under
        # async in the job's file on the host); masked wherever it might show.
        module.no_log_values.add(db_password)
    if db_password is not None and ("\n" in db_password or "\r" in db_password):
        module.fail_json(msg="the database password holds a line break", failure="arguments")

    workdir = params["workdir"]
    answers_path = os.path.join(workdir, "zorvak-answers")
    result_path = os.path.join(workdir, params["result_name"])
    log_path = os.path.join(workdir, "zorvak-installer.log")
    outcome = dict(result_path=result_path, log_path=log_path, changed=False)
    if not os.path.isdir(workdir):
        module.fail_json(msg="the directory %s does not exist" % workdir, failure="arguments", **outcome)

    # The answers file: written only when it differs, mode 0600 either way.
    text = answers_text(params["answers"])
    current = None
    if os.path.exists(answers_path):
        with open(answers_path) as f:
            current = f.read()
    if current != text:
        fd = os.open(answers_path + ".tmp", os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        with os.fdopen(fd, "w") as f:
            f.write(text)
        os.rename(answers_path + ".tmp", answers_path)
    os.chmod(answers_path, 0o600)

    def fail(failure, msg):
        outcome["log_lines"] = log_tail(log_path)
        if outcome["log_lines"] and failure != "blocked":
            msg += "; the last lines of its log (%s):\n%s" % (log_path, "\n".join(outcome["log_lines"]))
        module.fail_json(msg=msg, failure=failure, **outcome)

    operation = params["operation"]
    started = time.monotonic()
    limit = dict(seconds=int(params["timeout"]) if params["timeout"] > 0 else DEFAULT_TIME_LIMIT,
                 source="given" if params["timeout"] > 0 else "until the check's estimate")

    def invoke(check, path):
        """Runs the installer once; returns its result document (fails the task without one)."""
        # A result document of an earlier run must not be taken for this one's.
        if os.path.lexists(path):
            os.unlink(path)
        command = [params["executable"]]
        if check:
            command.append("--check")
        if operation == "upgrade":
            command.append("--upgrade")
        elif operation == "rollback":
            command.append("--rollback")
        if params["online"] and operation != "rollback":
            command.append("--online")
        command += ["--answers", answers_path]
        if params["db_password_file"]:
            command += ["--db-password-file", params["db_password_file"]]
        else:
            command.append("--db-password-stdin")
        command += ["--result", path]
        if params["archive"] and operation != "rollback":
            command += ["--archive", params["archive"]]
        if params["health_timeout"] and not check and operation != "install":
            command += ["--health-timeout", str(params["health_timeout"])]
        what = " ".join(["zorvak-installer"] + [a for a in command[1:4] if a in ("--check", "--upgrade", "--rollback")])
        left = limit["seconds"] - (time.monotonic() - started)
        try:
            rc, stdout, stderr, outlived = run_bounded(
                command, workdir, db_password if not params["db_password_file"] else None, left)
        except (IOError, OSError) as error:
            outcome.update(cmd=command)
            fail("not_started", "%s could not be started: %s" % (what, error))
        outcome.update(rc=rc, exit=exit_text(rc), cmd=command, stderr_lines=stderr.splitlines()[-20:],
                       stdout_lines=stdout.splitlines()[-40:], time_limit=dict(limit))
        if outlived:
            fail("timeout", "%s did not end within %d s (%s) and was stopped with SIGTERM (%s); what it did "
                 "stays done: run it again to finish it" % (what, limit["seconds"], limit["source"], exit_text(rc)))
        document, why = read_result(path)
        if document is None:
            kind = "signal" if rc < 0 or rc > 128 else "no_result"
            fail(kind, "%s ended (%s) and %s" % (what, exit_text(rc), why))
        return document

    # A run is preceded by its check: a blocked host is left untouched, and a
    # host where the check finds nothing to do is not run again. A rollback has
    # no check of its own: in check mode nothing runs.
    check_only = module.check_mode or params["check_only"]
    if operation == "rollback" and check_only:
        module.exit_json(msg="a rollback has no check: nothing ran", status=None, skipped_run=True, **outcome)
    check_path = os.path.join(workdir, "zorvak-check-result.json")
    if operation == "rollback":
        document = invoke(False, result_path)
    else:
        document = invoke(True, result_path if check_only else check_path)
        if params["timeout"] <= 0:
            seconds, source = time_limit(0, document.get("estimated_seconds"), params["timeout_factor"],
                                         params["timeout_floor"])
            # The check's own time counts: the limit is the run's.
            limit.update(seconds=seconds + int(time.monotonic() - started), source=source)
        if not check_only and document.get("status") == "would_change":
            document = invoke(False, result_path)
        elif not check_only:
            os.rename(check_path, result_path)

    status = document.get("status")
    outcome.update(status=status, result=document, findings=document.get("findings") or [],
                   stops=[f.get("code") for f in stop_findings(document)],
                   product_version=document.get("product_version"),
                   installed_version=document.get("installed_version"))
    failure, changed, message = decide(document, check_only)
    outcome["changed"] = changed
    if module._diff and status == "would_change":
        outcome["diff"] = dict(before_header="%s (now)" % params["answers"].get("db_name", "database"),
                               after_header="the installer's plan",
                               before="", after=plan_text(document.get("plan")))
    if failure:
        fail(failure, "%s (%s)" % (message, outcome["exit"]))
    module.exit_json(msg=message, **outcome)


if __name__ == "__main__":
    main()
