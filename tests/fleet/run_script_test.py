"""run_corvan.sh on its own, on this machine, with a stand-in for corvan:
what a server keeps and sends whatever the order of events, without
Ansible in between. Each case checks that nothing it started outlives it."""

import base64
import fcntl
import importlib.util
import io
import os
import re
import shutil
import subprocess
import tarfile
import tempfile
import time
import unittest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
FILES = os.path.join(REPO, "fleet", "roles", "corvan", "files")
SCRIPT = os.path.join(FILES, "run_corvan.sh")
found = importlib.util.spec_from_file_location("corvan_fleet", os.path.join(FILES, "corvan_fleet.py"))
corvan_fleet = importlib.util.module_from_spec(found)
found.loader.exec_module(corvan_fleet)
protocol = corvan_fleet.load().protocol

LOG, LOCK = "corvan.log", "corvan.lock"


def package(program):
    """A package whose corvan is the shell script PROGRAM."""
    out = io.BytesIO()
    with tarfile.open(fileobj=out, mode="w") as tar:
        data = ("#!/bin/sh\n" + program).encode()
        info = tarfile.TarInfo("corvan")
        info.size, info.mode = len(data), 0o755
        tar.addfile(info, io.BytesIO(data))
    return out.getvalue()


def processes_in(folder):
    """Processes whose working folder is FOLDER or below it."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            cwd = os.readlink("/proc/%s/cwd" % pid)
        except OSError:
            continue
        if cwd == folder or cwd.startswith(folder + "/"):
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                found.append((int(pid), f.read().replace(b"\0", b" ").decode(errors="replace")))
    return found


class Server:
    def __init__(self, test):
        self.root = tempfile.mkdtemp(prefix="run-script-")
        os.chmod(self.root, 0o755)
        self.work = os.path.join(self.root, "work")
        test.addCleanup(self.check_and_remove, test)
        self.count = 0

    def call(self, program="", mode="run", run_id=None, limit=30, recorded=(), report_cap=None, log_cap=None):
        self.count += 1
        run_id = run_id or "%d-%08x" % (1000 + self.count, self.count)
        words = [mode, self.work, "", "corvan", LOG, LOCK, run_id, str(limit),
                 str(log_cap or protocol.MAX_LOG_BYTES), str(report_cap or protocol.MAX_REPORT_BYTES),
                 " ".join(map(str, sorted(protocol.NOT_RUN_STATUSES))), " ".join(recorded)]
        done = subprocess.run(["/bin/sh", SCRIPT] + words, input=package(program) if mode == "run" else b"",
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=120)
        self.error, self.busy, runs = protocol.parse_runs(done.stdout.decode())
        return run_id, runs, done.stdout.decode()

    def wait_for_run_end(self):
        for _ in range(300):
            if not [p for p in processes_in(self.work) if "corvan" in p[1] or "sh -c" in p[1]]:
                return
            time.sleep(0.1)

    def check_and_remove(self, test):
        # Whatever a case started has ended by the time it is over: a
        # stand-in that sleeps is given the time it asked for.
        for _ in range(100):
            left = processes_in(self.root)
            if not left:
                break
            time.sleep(0.1)
        shutil.rmtree(self.root, ignore_errors=True)
        test.assertEqual(left, [], "processes left running on the server")


class RunScriptTest(unittest.TestCase):
    def test_words_and_caps_come_from_the_protocol(self):
        with open(SCRIPT, encoding="utf-8") as f:
            text = f.read()
        # The caps and statuses are given by the controller, never written
        # in the script.
        for value in (protocol.MAX_LOG_BYTES, protocol.MAX_REPORT_BYTES, 1048576, 4194304):
            self.assertNotIn(str(value), text)
        said = set()
        code = "\n".join(line for line in text.splitlines() if not line.lstrip().startswith("#"))
        for m in re.finditer(r'\bsay "?([a-z-]+)', code):
            said.add(m.group(1))
        self.assertTrue(said)
        self.assertLessEqual(said, set(protocol.WORDS))
        self.assertIn(protocol.NOT_THE_LAST_RUN, text)

    def test_what_a_run_sends(self):
        server = Server(self)
        report = "x" * protocol.MAX_REPORT_BYTES
        cases = [
            # name, program, status, files sent
            ("report at the cap", "printf %%s '%s' >report.xml\nexit 3\n" % report, 3, {"report": len(report)}),
            ("report one past the cap", "printf %%s '%s' >report.xml\nexit 3\n" % (report + "x"), 3,
             {"report-too-large": 0}),
            ("a new log", "echo one >>%s\nexit 0\n" % LOG, 0, {"log": 4}),
            # corvan could not open its log (or never started): the last
            # run's log is not this run's.
            ("no log written", "exit 0\n", 0, {}),
            ("appended to the last log", "echo two >>%s\nexit 1\n" % LOG, 1, {"log": 4}),
            ("a log moved aside", "mv %s %s.1\necho three >%s\nexit 1\n" % (LOG, LOG, LOG), 1, {"log": 6}),
            ("not run", "echo four >>%s\nexit 4\n" % LOG, 4, {}),
            ("ended by a signal", "echo five >>%s\nkill -9 $$\n" % LOG, 137, {"log": 5}),
        ]
        recorded = []
        for name, program, status, files in cases:
            with self.subTest(name):
                run_id, runs, out = server.call(program, recorded=recorded)
                self.assertEqual([r["id"] for r in runs], [run_id], out)
                self.assertEqual(runs[0]["status"], status)
                self.assertTrue(runs[0]["complete"])
                self.assertEqual({k: len(v) for k, v in runs[0]["files"].items()}, files)
                recorded.append(run_id)

    def test_results_kept_until_recorded(self):
        server = Server(self)
        first, runs, _ = server.call("echo burnt >>%s\nexit 2\n" % LOG)
        self.assertEqual([r["id"] for r in runs], [first])
        # The controller never recorded it (stopped after the server
        # answered): the next call sends it again, first.
        second, runs, _ = server.call("exit 1\n")
        self.assertEqual([(r["id"], r["status"]) for r in runs], [(first, 2), (second, 1)])
        self.assertEqual(runs[0]["files"]["log"], b"burnt\n")
        # Recorded: forgotten, never sent again; an id that is no run id
        # names nothing.
        third, runs, _ = server.call("exit 0\n", recorded=[first, second, "../x", "-rf"])
        self.assertEqual([r["id"] for r in runs], [third])
        self.assertEqual(sorted(os.listdir(os.path.join(server.work, ".corvan-fleet", "kept"))), [third])

    def test_a_check_after_an_upgrade_sends_no_old_report(self):
        server = Server(self)
        first, _, _ = server.call("echo '<r/>' >report.xml\nexit 2\n")
        _, runs, _ = server.call("exit 0\n", recorded=[first])
        self.assertEqual(runs[-1]["files"], {})

    def test_time_limit_then_collect(self):
        server = Server(self)
        started = time.monotonic()
        run_id, runs, _ = server.call("sleep 3\necho done >>%s\nexit 2\n" % LOG, limit=1)
        self.assertLess(time.monotonic() - started, 2.5)
        self.assertEqual([(r["id"], r["state"]) for r in runs], [(run_id, "running")])
        # Meanwhile a second rollout finds the server busy and touches
        # nothing.
        _, runs, _ = server.call("exit 0\n")
        self.assertTrue(server.busy)
        self.assertEqual(runs, [])
        _, runs, _ = server.call(mode="collect", run_id=run_id, limit=20)
        self.assertEqual([(r["id"], r["status"], r["complete"]) for r in runs], [(run_id, 2, True)])
        self.assertEqual(runs[0]["files"]["log"], b"done\n")
        _, _, out = server.call(mode="collect", run_id="1-00000000")
        self.assertIn(protocol.NOT_THE_LAST_RUN, out)

    def test_corvans_lock_held_by_hand(self):
        server = Server(self)
        first, _, _ = server.call("echo a >>%s\nexit 2\n" % LOG)

        def snapshot():
            return sorted((os.path.relpath(os.path.join(d, n), server.work), os.stat(os.path.join(d, n)).st_mtime_ns)
                          for d, _, names in os.walk(server.work) for n in names)
        with open(os.path.join(server.work, LOCK), "a") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)
            before = snapshot()
            _, runs, _ = server.call("echo b >>%s\nexit 2\n" % LOG, recorded=[first])
        self.assertTrue(server.busy)
        self.assertEqual(runs, [])
        self.assertEqual(snapshot(), before)

    def test_two_rollouts_at_once(self):
        server = Server(self)
        server.call("exit 0\n")
        # The first holds the folder while its corvan runs; the second,
        # started meanwhile, is busy and starts nothing.
        words = lambda run_id, limit: ["run", server.work, "", "corvan", LOG, LOCK, run_id, str(limit),  # noqa: E731
                                       str(protocol.MAX_LOG_BYTES), str(protocol.MAX_REPORT_BYTES), "4 126 127", ""]
        slow = subprocess.Popen(["/bin/sh", SCRIPT] + words("2000-00000001", 30), stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE)
        slow.stdin.write(package("sleep 2\necho slow >>%s\nexit 2\n" % LOG))
        slow.stdin.close()
        for _ in range(100):
            if os.path.exists(os.path.join(server.work, ".corvan-fleet", "pid")):
                break
            time.sleep(0.05)
        _, runs, _ = server.call("echo fast >>%s\nexit 2\n" % LOG)
        self.assertTrue(server.busy)
        out = slow.stdout.read().decode()
        slow.wait()
        _, _, slow_runs = protocol.parse_runs(out)
        self.assertEqual([(r["id"], r["status"]) for r in slow_runs][-1], ("2000-00000001", 2))
        self.assertEqual(slow_runs[-1]["files"]["log"], b"slow\n")


if __name__ == "__main__":
    unittest.main(verbosity=2)
