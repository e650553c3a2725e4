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
  - C(changed) comes from the result document's C(status) (C(changed) after a run,
    C(would_change) after a check), never from the installer's text.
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
      recordings, host_ip). Empty values are left out.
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
      failed), C(no_result) (no result document, or one that cannot be read),
      C(signal) (the installer was ended by a signal), C(not_started), C(arguments).
  type: str
  returned: on failure
  sample: blocked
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

from ansible.module_utils.basic import AnsibleModule

ANSWER_KEYS = ("zorvak_id", "db_user", "db_host", "db_port", "db_name", "recordings", "host_ip")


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

    def invoke(check, path):
        """Runs the installer once; returns its result document (fails the task without one)."""
        # A result document of an earlier run must not be taken for this one's.
        if os.path.lexists(path):
            os.unlink(path)
        command = [params["executable"]]
        if check:
            command.append("--check")
        if params["online"]:
            command.append("--online")
        command += ["--answers", answers_path]
        if params["db_password_file"]:
            command += ["--db-password-file", params["db_password_file"]]
        else:
            command.append("--db-password-stdin")
        command += ["--result", path]
        if params["archive"]:
            command += ["--archive", params["archive"]]
        what = "zorvak-installer --check" if check else "zorvak-installer"
        try:
            rc, stdout, stderr = module.run_command(
                command, cwd=workdir, data=db_password if not params["db_password_file"] else None,
                binary_data=False, handle_exceptions=False,
                environ_update=dict(LANG="C.UTF-8", LC_ALL="C.UTF-8"))
        except (IOError, OSError) as error:
            outcome.update(cmd=command)
            fail("not_started", "%s could not be started: %s" % (what, error))
        outcome.update(rc=rc, exit=exit_text(rc), cmd=command, stderr_lines=stderr.splitlines()[-20:],
                       stdout_lines=stdout.splitlines()[-40:])
        document, why = read_result(path)
        if document is None:
            kind = "signal" if rc < 0 or rc > 128 else "no_result"
            fail(kind, "%s ended (%s) and %s" % (what, exit_text(rc), why))
        return document

    # A run is preceded by its check: a blocked host is left untouched, and a
    # host where the check finds nothing to do is not run again.
    check_only = module.check_mode or params["check_only"]
    check_path = os.path.join(workdir, "zorvak-check-result.json")
    document = invoke(True, result_path if check_only else check_path)
    if not check_only and document.get("status") == "would_change":
        document = invoke(False, result_path)
    elif not check_only:
        os.rename(check_path, result_path)

    status = document.get("status")
    outcome.update(status=status, result=document, findings=document.get("findings") or [],
                   stops=[f.get("code") for f in stop_findings(document)],
                   product_version=document.get("product_version"))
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
