# -*- coding: utf-8 -*-
# The installer_run module's own tests: plain Python (unittest), no network.
# The module runs as Ansible runs it, a process given its arguments in a file,
# against tests/standin-installer, which records every call's arguments.
#
#   python3 -m unittest discover -s tests/unit     (in the collection)
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
COLLECTION = os.path.dirname(os.path.dirname(HERE))
MODULE = os.path.join(COLLECTION, "plugins", "modules", "installer_run.py")
STANDIN = os.path.join(COLLECTION, "tests", "standin-installer")
sys.path.insert(0, os.path.dirname(MODULE))
import installer_run  # noqa: E402

PASSWORD = "S3cret-unit-pw"


class ModuleRun(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="zorvak-unit.")
        self.addCleanup(shutil.rmtree, self.dir)
        self.work = os.path.join(self.dir, "work")
        os.mkdir(self.work)
        self.record = os.path.join(self.dir, "calls")

    def run_module(self, check_mode=False, env=None, **args):
        params = dict(executable=STANDIN, workdir=self.work, answers=dict(zorvak_id="F10001", db_user="asterisk"),
                      db_password=PASSWORD, _ansible_check_mode=check_mode, _ansible_diff=True)
        params.update(args)
        params = {k: v for k, v in params.items() if v is not None}
        path = os.path.join(self.dir, "args.json")
        with open(path, "w") as f:
            json.dump(dict(ANSIBLE_MODULE_ARGS=params), f)
        environ = dict(os.environ, ZSTANDIN_RECORD=self.record)
        environ.update(env or {})
        done = subprocess.run([sys.executable, MODULE, path], capture_output=True, text=True, env=environ,
                              cwd=self.dir, timeout=60)
        self.assertNotIn("Traceback", done.stdout + done.stderr)
        try:
            return json.loads(done.stdout)
        except ValueError:
            self.fail("the module's output is not JSON: %r %r" % (done.stdout, done.stderr))

    def calls(self):
        if not os.path.exists(self.record):
            return []
        with open(self.record) as f:
            return [json.loads(line) for line in f]

    def test_check_mode_runs_only_the_check(self):
        for check, changed in (("would_change", True), ("nothing_to_do", False)):
            with self.subTest(check=check):
                os.unlink(self.record) if os.path.exists(self.record) else None
                out = self.run_module(check_mode=True, env=dict(ZSTANDIN_CHECK=check))
                self.assertFalse(out.get("failed"), out)
                self.assertEqual(out["status"], check)
                self.assertEqual(out["changed"], changed)
                calls = self.calls()
                self.assertEqual(len(calls), 1)
                argv = calls[0]["argv"]
                self.assertEqual(argv[0], "--check")
                self.assertIn("--db-password-stdin", argv)
                self.assertEqual(calls[0]["password_length"], len(PASSWORD))
                self.assertEqual(out["rc"], 0)
        self.assertIn("CREATE TABLE", self.run_module(check_mode=True)["diff"]["after"])

    def test_check_mode_never_runs_the_installer_for_real(self):
        for check in ("would_change", "nothing_to_do", "blocked", "failed", "none", "garbage", "kill"):
            for how in (dict(check_mode=True), dict(check_only=True)):
                with self.subTest(check=check, how=how):
                    os.unlink(self.record) if os.path.exists(self.record) else None
                    out = self.run_module(env=dict(ZSTANDIN_CHECK=check), **how)
                    self.assertEqual(len(self.calls()), 1)
                    self.assertIn("--check", self.calls()[0]["argv"])
                    self.assertEqual(out["changed"], check == "would_change")

    def test_a_run_is_its_check_then_the_run(self):
        out = self.run_module()
        self.assertFalse(out.get("failed"), out)
        self.assertEqual((out["status"], out["changed"]), ("changed", True))
        self.assertEqual([c["argv"][0] for c in self.calls()], ["--check", "--answers"])
        self.assertEqual(self.calls()[1]["argv"][-1], os.path.join(self.work, "zorvak-result.json"))
        # Installed: the second time only the check runs, and reports ok.
        os.unlink(self.record)
        out = self.run_module(env=dict(ZSTANDIN_CHECK="nothing_to_do"))
        self.assertEqual((out["status"], out["changed"], len(self.calls())), ("nothing_to_do", False, 1))
        with open(out["result_path"]) as f:
            self.assertEqual(json.load(f)["status"], "nothing_to_do")

    def test_the_password_file_instead_of_standard_input(self):
        path = os.path.join(self.dir, "pw")
        with open(path, "w") as f:
            f.write(PASSWORD)
        out = self.run_module(db_password=None, db_password_file=path)
        self.assertFalse(out.get("failed"), out)
        self.assertIn("--db-password-file", self.calls()[1]["argv"])
        self.assertEqual(self.calls()[1]["password_length"], len(PASSWORD))

    def test_the_password_through_the_handover_pipe(self):
        pipe = os.path.join(self.work, ".zorvak-db-password")
        writer = subprocess.Popen(
            ["sh", "-c", 'while [ ! -p "$1" ]; do sleep 0.05; done; printf "%s\\n" "$2" >"$1"', "sh", pipe, PASSWORD])
        self.addCleanup(writer.wait)
        out = self.run_module(db_password=None, handover_pipe=pipe)
        self.assertFalse(out.get("failed"), out)
        self.assertEqual([c["password_length"] for c in self.calls()], [len(PASSWORD)] * 2)
        self.assertIn("--db-password-stdin", self.calls()[1]["argv"])
        self.assertFalse(os.path.lexists(pipe))
        # The password is in nothing the module returns (which under async is
        # the job's file on the host until its cleanup, and the task's result).
        self.assertNotIn(PASSWORD, json.dumps(out))
        # Nobody writes: the task fails after its wait, the pipe is gone, nothing ran.
        os.unlink(self.record)
        out = self.run_module(db_password=None, handover_pipe=pipe, handover_wait=1)
        self.assertEqual(out["failure"], "password", out)
        self.assertIn("did not come through", out["msg"])
        self.assertFalse(os.path.lexists(pipe))
        self.assertEqual(self.calls(), [])

    def test_every_failure_says_what_failed(self):
        # (check mode, environment, failure, words the message holds)
        cases = [
            (True, dict(ZSTANDIN_CHECK="blocked"), "blocked",
             ["blocked: db_rights_missing: Нет права TRIGGER на asteriskcdrdb.*", "exit 1"]),
            (False, dict(ZSTANDIN_CHECK="blocked"), "blocked", ["blocked: db_rights_missing: Нет права TRIGGER"]),
            (False, dict(ZSTANDIN_RUN="failed"), "failed",
             ["failed: at the step database", "exit 1", "INDEX command denied"]),
            (True, dict(ZSTANDIN_CHECK="failed"), "failed", ["failed", "exit 1"]),
            (False, dict(ZSTANDIN_RUN="none"), "no_result",
             ["zorvak-installer ended (exit 1) and wrote no result document", "run begins"]),
            (True, dict(ZSTANDIN_CHECK="none"), "no_result", ["zorvak-installer --check ended (exit 1) and wrote no"]),
            (False, dict(ZSTANDIN_RUN="garbage"), "no_result", ["a result document that is not JSON"]),
            (False, dict(ZSTANDIN_RUN="kill"), "signal", ["killed by SIGKILL", "wrote no result document",
                                                           "the last lines of its log"]),
            (False, dict(ZSTANDIN_CHECK="kill"), "signal", ["zorvak-installer --check ended (killed by SIGKILL)"]),
        ]
        for check_mode, env, failure, words in cases:
            with self.subTest(env=env, check_mode=check_mode):
                for name in os.listdir(self.work):
                    os.unlink(os.path.join(self.work, name))
                out = self.run_module(check_mode=check_mode, env=env)
                self.assertTrue(out.get("failed"), out)
                self.assertEqual(out["failure"], failure, out)
                for word in words:
                    self.assertIn(word, out["msg"])
                self.assertNotIn(PASSWORD, json.dumps(out))

    def test_upgrade_and_rollback(self):
        # (operation, the run's outcome, failure, the calls' first arguments)
        cases = [
            ("upgrade", "changed", None, [["--check", "--upgrade"], ["--upgrade"]]),
            ("upgrade", "rolled_back", "rolled_back", [["--check", "--upgrade"], ["--upgrade"]]),
            ("rollback", "changed", None, [["--rollback"]]),
        ]
        for operation, run, failure, calls in cases:
            with self.subTest(operation=operation, run=run):
                if os.path.exists(self.record):
                    os.unlink(self.record)
                out = self.run_module(operation=operation, health_timeout=7,
                                      answers=dict(zorvak_id="F10001", db_user="asterisk", product_version="3.2"),
                                      env=dict(ZSTANDIN_RUN=run, ZSTANDIN_INSTALLED="3.0"))
                self.assertEqual(out.get("failure"), failure, out)
                self.assertEqual(out["installed_version"], "3.0", out)
                self.assertEqual(out["status"], run, out)
                argvs = [c["argv"] for c in self.calls()]
                self.assertEqual([a[:len(want)] for a, want in zip(argvs, calls)], calls, argvs)
                self.assertEqual(len(argvs), len(calls), argvs)
                self.assertIn(["--health-timeout", "7"], [a[i:i + 2] for a in argvs[-1:] for i in range(len(a))])
                self.assertNotIn("--health-timeout", argvs[0] if len(argvs) > 1 else [])
                with open(os.path.join(self.work, "zorvak-answers")) as f:
                    self.assertIn("product_version=3.2\n", f.read())
                if failure:
                    self.assertIn("rolled back: version_unhealthy: Версия 3.2 не прошла проверку", out["msg"])
                    self.assertIn("the previous version 3.0 runs again", out["msg"])
        os.unlink(self.record)
        out = self.run_module(operation="rollback", check_mode=True)
        self.assertFalse(out.get("failed") or out.get("changed"), out)
        self.assertEqual(self.calls(), [])

    def test_a_run_that_outlives_the_checks_estimate_is_stopped_and_finished_by_the_next(self):
        state = os.path.join(self.dir, "state")
        out = self.run_module(timeout_factor=2.0, timeout_floor=1,
                              env=dict(ZSTANDIN_ESTIMATE="1", ZSTANDIN_RUN="sleep:30", ZSTANDIN_STATE=state))
        self.assertEqual(out.get("failure"), "timeout", out)
        self.assertEqual(out["time_limit"]["source"], "2.0 x the check's estimate of 1 s, at least 1 s", out)
        self.assertIn("did not end within 2 s", out["msg"])
        self.assertIn("run it again to finish it", out["msg"])
        self.assertIn("run interrupted by signal 15 (SIGTERM)", out["msg"])
        with open(os.path.join(self.work, "zorvak-result.json")) as f:
            self.assertEqual(json.load(f)["signal"], "SIGTERM")
        # The next roll-out: its check finds the rest to do, the run finishes it.
        out = self.run_module(env=dict(ZSTANDIN_ESTIMATE="1", ZSTANDIN_STATE=state))
        self.assertFalse(out.get("failed"), out)
        self.assertEqual(out["status"], "changed", out)
        self.assertEqual(out["time_limit"]["seconds"], 1800, out)

    def test_a_time_limit_given_bounds_check_and_run(self):
        out = self.run_module(timeout=2, env=dict(ZSTANDIN_ESTIMATE="100000", ZSTANDIN_RUN="sleep:30"))
        self.assertEqual(out.get("failure"), "timeout", out)
        self.assertIn("did not end within 2 s (given)", out["msg"])

    def test_an_executable_that_cannot_start(self):
        out = self.run_module(executable=os.path.join(self.dir, "missing"))
        self.assertEqual(out["failure"], "not_started", out)
        self.assertIn("could not be started", out["msg"])

    def test_refusals_before_anything_runs(self):
        cases = [
            (dict(answers=dict(zorvak_id="F1", db_user="a", colour="red")), "unknown answers: colour"),
            (dict(answers=dict(zorvak_id="F1\nx", db_user="a")), "an answer holds a line break"),
            (dict(db_password="a\nb"), "the database password holds a line break"),
            (dict(workdir="/nonexistent/zorvak"), "does not exist"),
        ]
        for args, words in cases:
            with self.subTest(args=args):
                out = self.run_module(**args)
                self.assertTrue(out.get("failed"), out)
                self.assertIn(words, out["msg"])
        self.assertEqual(self.calls(), [])


class Decisions(unittest.TestCase):
    def test_decide(self):
        stop = dict(code="db_rights_missing", level="stop", text="нет права")
        cases = [
            (dict(status="nothing_to_do"), False, (None, False)),
            (dict(status="would_change"), True, (None, True)),
            (dict(status="changed"), False, (None, True)),
            (dict(status="changed"), True, ("failed", True)),
            (dict(status="blocked", findings=[stop]), True, ("blocked", False)),
            (dict(status="failed", findings=[stop]), False, ("failed", False)),
            (dict(status="surprise"), False, ("failed", False)),
            (dict(status="rolled_back"), False, ("rolled_back", True)),
        ]
        for document, check_mode, expected in cases:
            with self.subTest(document=document, check_mode=check_mode):
                self.assertEqual(installer_run.decide(document, check_mode)[:2], expected)
        self.assertEqual(installer_run.decide(dict(status="blocked", findings=[stop]), True)[2],
                         "blocked: db_rights_missing: нет права")
        self.assertIn("unknown status 'surprise'", installer_run.decide(dict(status="surprise"), False)[2])

    def test_time_limit(self):
        cases = [
            ((600, 10, 3.0, 1800), (600, "given")),
            ((0, 10, 3.0, 1800), (1800, "3.0 x the check's estimate of 10 s, at least 1800 s")),
            ((0, 1000, 3.0, 1800), (3000, "3.0 x the check's estimate of 1000 s, at least 1800 s")),
            ((0, None, 3.0, 1800), (7200, "the check gave no estimate")),
            ((0, "many", 3.0, 1800), (7200, "the check gave no estimate")),
        ]
        for args, expected in cases:
            with self.subTest(args=args):
                self.assertEqual(installer_run.time_limit(*args), expected)

    def test_exit_text(self):
        for rc, text in ((0, "exit 0"), (1, "exit 1"), (-9, "killed by SIGKILL"), (143, "exit 143 (SIGTERM)"),
                         (None, "not started")):
            with self.subTest(rc=rc):
                self.assertEqual(installer_run.exit_text(rc), text)

    def test_answers_text(self):
        self.assertEqual(installer_run.answers_text(dict(db_user="a", zorvak_id="F1", db_port="", db_host=None)),
                         "# Written by zorvak.installer.installer_run; holds no secret.\nzorvak_id=F1\ndb_user=a\n")


if __name__ == "__main__":
    unittest.main()
