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
    C(zorvak-installer --answers FILE --db-password-stdin --result FILE) there,
    with C(--check) in check mode, C(--online) and C(--archive) when asked.
  - The database password goes to the installer on its standard input only, never
    on a command line or into a file.
  - C(changed) comes from the result document's C(status) (C(changed) after a run,
    C(would_change) after a check), never from the installer's text.
  - A check whose status is C(blocked) and a run whose status is C(failed) fail the
    task, with the findings that stop it.
version_added: "1.0.0"
options:
  executable:
    description: Path of zorvak-installer on the managed host.
    type: path
    required: true
  workdir:
    description: Directory the installer runs in; its log, the answers file, the
      result document and the image archive are kept there.
    type: path
    required: true
  answers:
    description: The named answers (zorvak_id, db_user; db_host, db_port, db_name,
      recordings, host_ip). Empty values are left out.
    type: dict
    required: true
  db_password:
    description:
      - The database password, given to the installer on its standard input. For a
        check, which runs in the task itself.
      - One of O(db_password) and O(db_password_file) is required.
    type: str
    no_log: true
  db_password_file:
    description:
      - A file on the host holding the password, mode 0600, given with
        C(--db-password-file). For a run under C(async), whose module arguments wait
        on the host's disk while it runs: the role writes the file and removes it after.
    type: path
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
    support: full
  diff_mode:
    support: full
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
  description: The installer's exit status.
  type: int
  returned: always
"""

import json
import os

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
    return [f for f in document.get("findings") or [] if f.get("level") == "stop"]


def main():
    module = AnsibleModule(
        argument_spec=dict(
            executable=dict(type="path", required=True),
            workdir=dict(type="path", required=True),
            answers=dict(type="dict", required=True),
            db_password=dict(type="str", no_log=True),
            db_password_file=dict(type="path"),
            online=dict(type="bool", default=False),
            archive=dict(type="path"),
            result_name=dict(type="str", default="zorvak-result.json"),
        ),
        supports_check_mode=True,
        mutually_exclusive=[("db_password", "db_password_file")],
        required_one_of=[("db_password", "db_password_file")],
    )
    params = module.params
    unknown = sorted(set(params["answers"]) - set(ANSWER_KEYS))
    if unknown:
        module.fail_json(msg="unknown answers: %s" % ", ".join(unknown))
    for value in params["answers"].values():
        if value is not None and ("\n" in str(value) or "\r" in str(value)):
            module.fail_json(msg="an answer holds a line break")
    if params["db_password"] is not None and ("\n" in params["db_password"] or "\r" in params["db_password"]):
        module.fail_json(msg="the database password holds a line break")

    workdir = params["workdir"]
    answers_path = os.path.join(workdir, "zorvak-answers")
    result_path = os.path.join(workdir, params["result_name"])
    log_path = os.path.join(workdir, "zorvak-installer.log")
    outcome = dict(result_path=result_path, log_path=log_path, changed=False)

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

    def invoke(check, path):
        """Runs the installer once; returns its exit status and result document."""
        # A result document of an earlier run must not be taken for this one's.
        if os.path.exists(path):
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
        rc, stdout, stderr = module.run_command(
            command, cwd=workdir, data=params["db_password"] if not params["db_password_file"] else None,
            binary_data=False,
            environ_update=dict(LANG="C.UTF-8", LC_ALL="C.UTF-8"))
        outcome.update(rc=rc, cmd=command, stderr_lines=stderr.splitlines()[-20:],
                       stdout_lines=stdout.splitlines()[-40:])
        if not os.path.exists(path):
            module.fail_json(msg="zorvak-installer ended with status %d and wrote no result document" % rc,
                             **outcome)
        with open(path) as f:
            try:
                return json.load(f)
            except ValueError as error:
                module.fail_json(msg="the result document is not JSON: %s" % error, **outcome)

    # A run is preceded by its check: a blocked host is left untouched, and a
    # host where the check finds nothing to do is not run again.
    check_path = os.path.join(workdir, "zorvak-check-result.json")
    document = invoke(True, result_path if module.check_mode else check_path)
    if not module.check_mode and document.get("status") == "would_change":
        document = invoke(False, result_path)
    elif not module.check_mode:
        os.rename(check_path, result_path)

    status = document.get("status")
    stops = stop_findings(document)
    outcome.update(status=status, result=document, findings=document.get("findings") or [],
                   stops=[f.get("code") for f in stops],
                   product_version=document.get("product_version"))
    outcome["changed"] = status in ("changed", "would_change")
    if module._diff and status == "would_change":
        outcome["diff"] = dict(before_header="%s (now)" % params["answers"].get("db_name", "database"),
                               after_header="the installer's plan",
                               before="", after=plan_text(document.get("plan")))

    if status == "blocked":
        module.fail_json(msg="blocked: " + "; ".join("%s: %s" % (f.get("code"), f.get("text")) for f in stops),
                         **outcome)
    if status == "failed" or status not in ("nothing_to_do", "would_change", "changed"):
        texts = "; ".join("%s: %s" % (f.get("code"), f.get("text")) for f in stops)
        module.fail_json(msg="failed (status %s, exit %d)%s" % (status, rc, ": " + texts if texts else ""),
                         **outcome)
    module.exit_json(**outcome)


if __name__ == "__main__":
    main()
