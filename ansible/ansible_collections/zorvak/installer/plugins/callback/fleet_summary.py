# -*- coding: utf-8 -*-
# The fleet's summary at the end of a preflight or a roll-out, however the
# playbook ends (a canary that stops the roll-out ends the playbook early, so
# no play after it would run): one row per host, from the outcome of the role's
# installer_run task, the first other failure, unreachability, or "not_run" for
# a host of the play that no batch reached.
from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
name: fleet_summary
type: aggregate
short_description: One summary of the fleet at the end of a zorvak.installer playbook
description:
  - Prints a table, one row per host, and writes it as C(summary.json) and
    C(summary.csv) to the play's C(zorvak_results_dir) (beside each host's
    fetched result document and log).
  - A host's status is the result document's (C(nothing_to_do), C(would_change),
    C(changed), C(rolled_back), C(blocked), C(failed)), or C(error) (a task before
    the installer failed), C(timeout) (a run stopped at its time limit),
    C(unreachable), C(not_run) (the roll-out stopped before its batch).
  - Each row has the version in service before (the result document's
    C(installed_version)) and after the run (the vendor's version once changed or
    found in service; the one before for a check, a host rolled back or blocked).
requirements:
  - enable it in ansible.cfg (C(callbacks_enabled = zorvak.installer.fleet_summary))
"""

import csv
import json
import os

from ansible import context
from ansible.plugins.callback import CallbackBase
from ansible.template import Templar

RUN_ACTIONS = ("zorvak.installer.installer_run", "installer_run")
COLUMNS = ("host", "status", "changed", "product_version", "version_before", "version_after",
           "exit_status", "stops", "message", "result", "log")
# The statuses that a check gives: a later play of the same playbook (the
# upgrade's roll-out after its check) starts its hosts as not run again.
CHECK_STATUSES = ("would_change", "nothing_to_do")


def versions(status, document):
    """(before, after): the version in service before the run and after it."""
    before = document.get("installed_version") or ""
    named = document.get("product_version") or ""
    if status in ("changed", "nothing_to_do") and document.get("mode") != "check":
        return before or (named if status == "nothing_to_do" else ""), named
    if document.get("mode") == "check" and status == "nothing_to_do":
        return before or named, before or named
    return before, before


def _private(path, newline=None):
    """path opened for writing, made (or truncated) with mode 0600."""
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
    os.fchmod(fd, 0o600)
    return os.fdopen(fd, "w", newline=newline, encoding="utf-8")


class CallbackModule(CallbackBase):
    CALLBACK_VERSION = 2.0
    CALLBACK_TYPE = "aggregate"
    CALLBACK_NAME = "zorvak.installer.fleet_summary"
    CALLBACK_NEEDS_ENABLED = True

    def __init__(self):
        super(CallbackModule, self).__init__()
        self.rows = {}
        self.order = []
        self.results_dir = None
        self.check_mode = False
        self.plays = set()

    def _row(self, host):
        if host not in self.rows:
            self.rows[host] = dict(host=host, status="not_run", changed=False, product_version="",
                                   version_before="", version_after="", exit_status="", stops="",
                                   message="", result="", log="")
            self.order.append(host)
        return self.rows[host]

    def v2_playbook_on_play_start(self, play):
        manager = play.get_variable_manager()
        try:
            variables = manager.get_vars(play=play)
            templar = Templar(loader=play._loader, variables=variables)
            pattern = templar.template(play.hosts)
            self.check_mode = bool(play.check_mode or context.CLIARGS.get("check"))
            # The whole play, not the batch that the inventory is restricted to now
            # (a --limit still applies).
            found = manager._inventory.get_hosts(pattern, ignore_restrictions=True)
            hosts = [h.name for h in found]
            # The results directory as the role sees it on the play's first host:
            # the integrator's inventory and extra variables over the role's default.
            if found:
                variables = manager.get_vars(play=play, host=found[0])
                templar = Templar(loader=play._loader, variables=variables)
            if "zorvak_results_dir" in variables:
                self.results_dir = templar.template(variables["zorvak_results_dir"])
        except Exception as error:  # the summary must never break the playbook
            self._display.warning("fleet_summary: %s" % error)
            return
        if hosts == ["localhost"]:
            return
        # A play with serial starts once a batch: only a play new to the playbook
        # starts the hosts of an earlier play's check as not run again.
        new_play = getattr(play, "_uuid", id(play)) not in self.plays
        self.plays.add(getattr(play, "_uuid", id(play)))
        for host in hosts:
            row = self._row(host)
            if new_play and len(self.plays) > 1 and not self.check_mode and row["status"] in CHECK_STATUSES:
                row.update(status="not_run", changed=False, exit_status="", message="")

    def _is_run(self, result):
        """The task whose result is the installer's: the role's wait for its job,
        or the module run without async (a play of the integrator's own)."""
        task = result._task
        if task.register == "zorvak_outcome":
            return True
        return task.action in RUN_ACTIONS and not result._result.get("ansible_job_id")

    def _record(self, result, failed):
        host = result._host.get_name()
        row = self._row(host)
        outcome = result._result
        if self._is_run(result):
            document = outcome.get("result") or {}
            row["status"] = outcome.get("status") or ("failed" if failed else "ok")
            row["changed"] = bool(outcome.get("changed"))
            row["product_version"] = document.get("product_version") or ""
            row["version_before"], row["version_after"] = versions(row["status"], document)
            if outcome.get("failure") == "timeout":
                row["status"] = "timeout"
            row["exit_status"] = outcome.get("rc", "")
            row["stops"] = " ".join(c for c in outcome.get("stops") or [] if c)
            stops = [f for f in outcome.get("findings") or [] if f.get("level") == "stop"]
            if stops:
                row["message"] = stops[0].get("text", "")
            elif failed:
                row["message"] = outcome.get("msg", "") or "failed without a message"
            else:
                row["message"] = ""
        elif failed and "zorvak_report" in (result._task.tags or []):
            # The role's own word on a run that the async layer stopped.
            row["status"] = "timeout"
            row["message"] = outcome.get("msg", "")
        elif failed and "zorvak_error" in (result._task.tags or []):
            row["status"] = "error"
            row["message"] = outcome.get("msg", "")
        elif failed and "zorvak_stop" in (result._task.tags or []):
            # The roll-out's own stop, at the start of a batch: the host never ran.
            row["status"] = "not_run"
            row["message"] = outcome.get("msg", "")
        elif failed and row["status"] in ("not_run", "running"):
            row["status"] = "error"
            row["message"] = "%s: %s" % (result._task.get_name(), outcome.get("msg", ""))
        elif row["status"] == "not_run":
            row["status"] = "running"
        if result._task.action in ("ansible.builtin.fetch", "fetch") and outcome.get("dest") and \
                not outcome.get("file_missing") and not outcome.get("skipped"):
            key = "log" if outcome["dest"].endswith(".log") else "result"
            row[key] = outcome["dest"]

    def v2_runner_on_ok(self, result):
        self._record(result, failed=False)

    def v2_runner_on_failed(self, result, ignore_errors=False):
        self._record(result, failed=not ignore_errors)

    def v2_runner_on_unreachable(self, result):
        row = self._row(result._host.get_name())
        row["status"] = "unreachable"
        message = result._result.get("msg", "")
        if self._is_run(result) and not result._task.check_mode:
            # Under async the installer goes on without the connection.
            message = ("lost during the run: zorvak-installer may still be running there (its log: "
                       "zorvak-installer.log in zorvak_workdir); let it end before rolling out again; ") + message
        elif self._is_run(result):
            message = "lost during the check, which changes nothing; " + message
        else:
            message = "lost at '%s', before the installer ran; %s" % (result._task.get_name(), message)
        row["message"] = message

    def v2_playbook_on_stats(self, stats):
        rows = [self.rows[h] for h in self.order]
        for row in rows:
            if row["status"] == "running":
                row["status"] = "error"
                row["message"] = row["message"] or "the installer did not run"
        counts = {}
        for row in rows:
            counts[row["status"]] = counts.get(row["status"], 0) + 1
        self._display.banner("ZORVAK FLEET SUMMARY")
        widths = [max(len("host"), *(len(r["host"]) for r in rows)) if rows else 4, 13, 7, 7, 6]
        header = "%-*s  %-*s  %-*s  %-*s  %-*s  %s" % (
            widths[0], "host", widths[1], "status", widths[2], "before", widths[3], "after", widths[4], "exit",
            "stops / message")
        self._display.display(header)
        for row in rows:
            detail = row["stops"] + (" - " if row["stops"] and row["message"] else "") + row["message"]
            self._display.display("%-*s  %-*s  %-*s  %-*s  %-*s  %s" % (
                widths[0], row["host"], widths[1], row["status"], widths[2], row["version_before"],
                widths[3], row["version_after"], widths[4], row["exit_status"], detail.replace("\n", " ")[:200]))
        self._display.display("hosts: %d; %s" % (len(rows), ", ".join(
            "%s %d" % (k, counts[k]) for k in sorted(counts))))
        if not self.results_dir:
            return
        try:
            # Results, logs and the summary are their owner's alone.
            os.makedirs(self.results_dir, mode=0o700, exist_ok=True)
            os.chmod(self.results_dir, 0o700)
            for row in rows:
                for key in ("result", "log"):
                    if row[key] and os.path.isfile(row[key]):
                        os.chmod(row[key], 0o600)
                        os.chmod(os.path.dirname(row[key]), 0o700)
            summary = dict(schema_version=1, check_mode=self.check_mode, counts=counts, hosts=rows)
            with _private(os.path.join(self.results_dir, "summary.json")) as f:
                json.dump(summary, f, ensure_ascii=False, indent=2)
                f.write("\n")
            with _private(os.path.join(self.results_dir, "summary.csv"), newline="") as f:
                writer = csv.DictWriter(f, fieldnames=COLUMNS)
                writer.writeheader()
                for row in rows:
                    writer.writerow(row)
            self._display.display("summary: %s/summary.json, summary.csv" % self.results_dir)
        except OSError as error:
            self._display.warning("fleet_summary: cannot write the summary: %s" % error)
