"""Rollouts of fleet/upgrade.yml over simulated servers on this machine.

Every server is an inventory host with ansible_connection=local, its own work
folder and its own simulated server (server.sim). Run through run.sh, which
sets up Ansible's environment; FLEET_BUILD_DIR names corvan's build folder.
"""

import csv
import json
import os
import re
import shutil
import subprocess
import time
import unittest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
BUILD = os.environ["FLEET_BUILD_DIR"]
ROOT = os.path.join(BUILD, "fleet-test")
PLAYBOOK = os.path.join(REPO, "fleet", "upgrade.yml")
HELPER = os.path.join(REPO, "fleet", "roles", "corvan", "files", "corvan_fleet.py")

OLD, NEW = "2.40.7000", "2.42.5000"
UNKNOWN_PSID = "ZK_0000000000"


def catalogue():
    with open(os.path.join(REPO, "source_code", "firmware", "catalogue.cpp")) as f:
        text = f.read()
    return re.findall(r'"(fw-[^"]*\.bin)"', text), re.findall(r'"(ZK_\d{10})"', text)


IMAGES, PSIDS = catalogue()


def adapter(index, psid, fw):
    return "adapter mt4099_pci_cr%d psid=%s fw=%s devid=4099" % (index, psid, fw)


def card(index):
    return "mt4099_pci_cr%d" % index


class Fleet:
    """A package folder, simulated servers and an inventory of them."""

    def __init__(self, name, servers, host_vars=None):
        self.root = os.path.join(ROOT, name)
        shutil.rmtree(self.root, ignore_errors=True)
        self.package = os.path.join(self.root, "package")
        os.makedirs(self.package)
        shutil.copy(os.path.join(BUILD, "corvan"), self.package)
        for image, psid in zip(IMAGES, PSIDS):
            with open(os.path.join(self.package, image), "w") as f:
                f.write("psid=%s\nfw=%s\ndevid=4099\n" % (psid, NEW))
        # Stands in for a corvan that finds another run in progress.
        busy = os.path.join(self.package, "corvan-busy")
        with open(busy, "w") as f:
            f.write("#!/bin/sh\nexit 4\n")
        os.chmod(busy, 0o755)

        self.servers = {}
        lines = ["[corvan_servers]"]
        for host, sim in servers.items():
            work = os.path.join(self.root, "servers", host)
            os.makedirs(work)
            if sim is not None:
                with open(os.path.join(work, "server.sim"), "w") as f:
                    f.write("\n".join(sim) + "\n")
            self.servers[host] = work
            extra = (host_vars or {}).get(host, "ansible_connection=local")
            lines.append("%s corvan_work_dir=%s %s" % (host, work, extra))
        lines += ["", "[corvan_servers:vars]",
                  "ansible_python_interpreter=/usr/bin/python3",
                  'corvan_tool_dirs=["%s"]' % os.path.join(BUILD, "vendor_sim")]
        self.inventory = os.path.join(self.root, "inventory.ini")
        with open(self.inventory, "w") as f:
            f.write("\n".join(lines) + "\n")

    def run(self, results, *options, package=True, env=None):
        """Runs the playbook from a folder of its own; returns the exit
        status, the output and the recap per host."""
        cwd = os.path.join(self.root, "controller")
        os.makedirs(cwd, exist_ok=True)
        command = ["ansible-playbook", "-i", self.inventory, PLAYBOOK,
                   "-e", json.dumps({"corvan_results_dir": os.path.join(self.root, results),
                                     "corvan_records_dir": os.path.join(self.root, "records")})] + list(options)
        if package:
            command += ["-e", json.dumps({"corvan_package_dir": self.package})]
        done = subprocess.run(command, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                              env=dict(os.environ, **(env or {})))
        with open(os.path.join(self.root, results.replace("/", "_") + ".out"), "w") as f:
            f.write(done.stdout)
        recap = {}
        for m in re.finditer(r"^(\S+)\s+: ok=(\d+)\s+changed=(\d+)\s+unreachable=(\d+)\s+failed=(\d+)", done.stdout, re.M):
            if m.group(1) != "localhost":
                recap[m.group(1)] = {"ok": int(m.group(2)), "changed": int(m.group(3)),
                                     "failed": int(m.group(5))}
        return done.returncode, done.stdout, recap

    def burns(self, host):
        """The burn commands the simulated tools saw on one server."""
        path = os.path.join(self.servers[host], "vendor_sim.journal")
        if not os.path.exists(path):
            return []
        with open(path) as f:
            return [line for line in f if line.rstrip().endswith("[b]")]

    def sim(self, host):
        path = os.path.join(self.servers[host], "server.sim")
        if not os.path.exists(path):
            return None
        with open(path) as f:
            return f.read()


def leftovers(wait=20):
    """Processes whose working folder is a simulated server's (below
    fleet-test or fleet-ssh in the build folder), once those that end
    within WAIT seconds have ended."""
    roots = [os.path.join(BUILD, "fleet-test") + "/", os.path.join(BUILD, "fleet-ssh") + "/"]
    deadline = time.monotonic() + wait
    while True:
        found = []
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                cwd = os.readlink("/proc/%s/cwd" % pid)
                with open("/proc/%s/cmdline" % pid, "rb") as f:
                    command = f.read().replace(b"\0", b" ").decode(errors="replace")
            except OSError:
                continue
            if "/servers/" in cwd and any(cwd.startswith(root) for root in roots):
                found.append((int(pid), cwd, command))
        if not found or time.monotonic() > deadline:
            return found
        time.sleep(0.2)


class NothingLeftRunning:
    """No process of a test's servers outlives the test: not corvan, a
    tool, the run script or anything it started (a timer's sleep)."""

    def tearDown(self):
        self.assertEqual(leftovers(), [], "processes of the simulated servers left running")
        super().tearDown()


def summary(results_dir):
    """The header and the rows of summary.csv, which lists servers in the
    order they were judged, sorted; without the last column, the reboot's
    (reboots())."""
    with open(os.path.join(results_dir, "summary.csv"), newline="") as f:
        rows = list(csv.reader(f))
    assert rows[0][-1] == "reboot", rows[0]
    rows = [row[:-1] for row in rows]
    return rows[:1] + sorted(rows[1:])


def reboots(results_dir):
    """host -> the reboot column of its rows in summary.csv."""
    with open(os.path.join(results_dir, "summary.csv"), newline="") as f:
        return {row[0]: row[-1] for row in list(csv.reader(f))[1:]}


def outcome(results_dir, host):
    with open(os.path.join(results_dir, host, "outcome.json")) as f:
        return json.load(f)


def task_statuses(output, task):
    """host -> ok/changed/failed/skipping for one task of the play."""
    section = output.split("TASK [corvan : %s]" % task, 1)[1].split("\nTASK [", 1)[0]
    section = section.split("\nPLAY RECAP", 1)[0]
    return {m.group(2): m.group(1) for m in re.finditer(r"^(ok|changed|failed|fatal|skipping): \[([^\]]+)\]", section, re.M)}


HEADER = ["host", "adapter", "psid", "installed", "available", "action", "outcome"]


class RolloutTest(NothingLeftRunning, unittest.TestCase):
    """One fleet: looked at with --check, rolled out, rolled out again."""

    @classmethod
    def setUpClass(cls):
        cls.fleet = Fleet("rollout", {
            "newer": [adapter(0, PSIDS[0], OLD)],
            "current": [adapter(0, PSIDS[1], NEW)],
            "no-image": [adapter(0, UNKNOWN_PSID, OLD)],
            "burn-fails": [adapter(0, PSIDS[2], OLD), "fault burn-fail mt4099_pci_cr0 7"],
            "no-adapter": None,
            "two-one-fails": [adapter(0, PSIDS[3], OLD), adapter(1, PSIDS[4], OLD),
                              "fault burn-fail mt4099_pci_cr1 5"],
            "busy": [adapter(0, PSIDS[5], OLD)],
            "unreachable": [],
        }, host_vars={
            "busy": "ansible_connection=local corvan_program=corvan-busy",
            # Nothing listens on the discard port: refused at once.
            "unreachable": "ansible_connection=ssh ansible_host=127.0.0.1 ansible_port=9 "
                           "ansible_ssh_common_args='-o ConnectTimeout=3'",
        })
        fleet = cls.fleet
        with open(os.path.join(fleet.servers["busy"], "C:\\ravuvido.log"), "w") as f:
            f.write("the log of the run in progress\n")
        cls.sims_before = {h: fleet.sim(h) for h in fleet.servers}
        everything = ["-e", "corvan_serial=8", "-e", "corvan_max_fail_percentage=100"]
        cls.check = fleet.run("check", "--check", *everything)
        cls.sims_after_check = {h: fleet.sim(h) for h in fleet.servers}
        cls.burns_after_check = {h: fleet.burns(h) for h in fleet.servers}
        cls.first = fleet.run("first", *everything)
        cls.burns_after_first = {h: fleet.burns(h) for h in fleet.servers}
        cls.second = fleet.run("second", *everything)
        cls.burns_after_second = {h: fleet.burns(h) for h in fleet.servers}

    def results(self, run):
        return os.path.join(self.fleet.root, run)

    # --- check mode ---------------------------------------------------------

    def test_check_mode_burns_nothing_and_fails_nobody(self):
        status, output, recap = self.check
        self.assertEqual(self.burns_after_check, {h: [] for h in self.fleet.servers})
        self.assertEqual(self.sims_after_check, self.sims_before)
        self.assertFalse(os.path.exists(os.path.join(self.results("check"), "newer", "report.xml")))
        ran = task_statuses(output, "Copy corvan and the image files, run corvan")
        self.assertNotIn("changed", ran.values(), output)
        # The servers that cannot be judged fail in check mode too.
        failed = {h for h, r in recap.items() if r["failed"]}
        self.assertEqual(failed, {"busy", "unreachable"}, output)
        self.assertEqual(status, 2, output)

    def test_check_mode_records_installed_against_available(self):
        self.assertEqual(summary(self.results("check")), [
            HEADER,
            ["burn-fails", card(0), PSIDS[2], OLD, NEW, "", "not-flashed"],
            ["busy", "", "", "", "", "", "error"],
            ["current", card(0), PSIDS[1], NEW, NEW, "", "not-flashed"],
            ["newer", card(0), PSIDS[0], OLD, NEW, "", "not-flashed"],
            ["no-adapter", "", "", "", "", "", "no-adapter"],
            ["no-image", card(0), UNKNOWN_PSID, OLD, "", "", "no-image"],
            ["two-one-fails", card(0), PSIDS[3], OLD, NEW, "", "not-flashed"],
            ["two-one-fails", card(1), PSIDS[4], OLD, NEW, "", "not-flashed"],
            ["unreachable", "", "", "", "", "", "error"],
        ])
        newer = outcome(self.results("check"), "newer")
        self.assertEqual((newer["mode"], newer["exit_status"], newer["changed"]), ("check", 1, False))

    # --- first rollout ------------------------------------------------------

    def test_rollout_summary_has_a_row_per_adapter(self):
        self.assertEqual(summary(self.results("first")), [
            HEADER,
            ["burn-fails", card(0), PSIDS[2], OLD, NEW, "upgrade", "flash-failed"],
            ["busy", "", "", "", "", "", "error"],
            ["current", card(0), PSIDS[1], NEW, NEW, "rewrite", "not-flashed"],
            ["newer", card(0), PSIDS[0], OLD, NEW, "upgrade", "flashed"],
            ["no-adapter", "", "", "", "", "", "no-adapter"],
            # No adapter matched: no report, the row comes from the log.
            ["no-image", card(0), UNKNOWN_PSID, OLD, "", "", "no-image"],
            ["two-one-fails", card(0), PSIDS[3], OLD, NEW, "upgrade", "flashed"],
            ["two-one-fails", card(1), PSIDS[4], OLD, NEW, "upgrade", "flash-failed"],
            ["unreachable", "", "", "", "", "", "error"],
        ])

    def test_rollout_markdown_summary_counts_outcomes(self):
        with open(os.path.join(self.results("first"), "summary.md")) as f:
            text = f.read()
        self.assertIn("8 server(s): 2 changed, 4 failed, 2 need a reboot.", text)
        for outcome_name, count in [("flashed", 2), ("flash-failed", 2), ("no-image", 1),
                                    ("not-flashed", 1), ("no-adapter", 1), ("error", 2)]:
            self.assertIn("| %s | %d |" % (outcome_name, count), text)
        self.assertIn("| `two-one-fails` | `mt4099_pci_cr1` | `%s` | `%s` | `%s` | `upgrade` | `flash-failed` |"
                      % (PSIDS[4], OLD, NEW), text)

    def test_rollout_outcomes_map_exit_statuses_and_burns(self):
        results = self.results("first")
        image = {psid: name for name, psid in zip(IMAGES, PSIDS)}
        cases = [
            # host, exit status, changed, reboot required, failed, burns
            ("newer", 2, True, True, False, [(card(0), image[PSIDS[0]], 0)]),
            ("current", 3, False, False, False, []),
            ("no-image", 0, False, False, False, []),
            ("burn-fails", 3, False, False, True, [(card(0), image[PSIDS[2]], 7)]),
            ("no-adapter", 0, False, False, False, []),
            ("two-one-fails", 2, True, True, True,
             [(card(0), image[PSIDS[3]], 0), (card(1), image[PSIDS[4]], 5)]),
            ("busy", 4, False, False, True, []),
            ("unreachable", None, False, False, True, []),
        ]
        for host, status, changed, reboot, failed, burns in cases:
            with self.subTest(host=host):
                got = outcome(results, host)
                self.assertEqual((got["exit_status"], got["changed"], got["reboot_required"], got["failed"]),
                                 (status, changed, reboot, failed))
                self.assertEqual([(b["adapter"], b["image"], b["status"]) for b in got["burns"]], burns)
        self.assertIn("unreachable", outcome(results, "unreachable")["error"])

    def test_rollout_verdicts(self):
        status, output, recap = self.first
        self.assertEqual(status, 2, output)
        failed = {h for h, r in recap.items() if r["failed"]}
        self.assertEqual(failed, {"burn-fails", "two-one-fails", "busy", "unreachable"}, output)
        ran = task_statuses(output, "Copy corvan and the image files, run corvan")
        self.assertEqual({h for h, s in ran.items() if s == "changed"}, {"newer", "two-one-fails"}, output)

    def test_rollout_fetches_report_and_log(self):
        results = self.results("second")
        for host, has_report in [("newer", True), ("burn-fails", True), ("no-image", False), ("no-adapter", False)]:
            with self.subTest(host=host):
                self.assertEqual(os.path.exists(os.path.join(results, host, "report.xml")), has_report)
                with open(os.path.join(results, host, "corvan.log"), "rb") as f:
                    log = f.read()
                with open(os.path.join(self.fleet.servers[host], "C:\\ravuvido.log"), "rb") as f:
                    self.assertEqual(log, f.read())
        # Status 4: the log on the server belongs to the run in progress.
        self.assertFalse(os.path.exists(os.path.join(results, "busy", "corvan.log")))

    # --- second rollout -----------------------------------------------------

    def test_second_rollout_burns_nothing_new_and_changes_nothing(self):
        status, output, recap = self.second
        self.assertEqual({h: r["changed"] for h, r in recap.items()}, {h: 0 for h in self.fleet.servers}, output)
        for host in ["newer", "current", "no-image", "no-adapter"]:
            with self.subTest(host=host):
                self.assertEqual(self.burns_after_second[host], self.burns_after_first[host])
                self.assertFalse(outcome(self.results("second"), host)["changed"])
        # Only the burns that failed are tried again.
        for host, device in [("two-one-fails", card(1)), ("burn-fails", card(0))]:
            with self.subTest(host=host):
                again = self.burns_after_second[host][len(self.burns_after_first[host]):]
                self.assertEqual(len(again), 1)
                self.assertIn("[%s]" % device, again[0])
        rows = summary(self.results("second"))
        self.assertIn(["newer", card(0), PSIDS[0], NEW, NEW, "rewrite", "not-flashed"], rows)
        self.assertIn(["two-one-fails", card(1), PSIDS[4], OLD, NEW, "upgrade", "flash-failed"], rows)


class StoppedRolloutTest(NothingLeftRunning, unittest.TestCase):
    """A failed burn in the first batch stops the rollout at
    max_fail_percentage 0: later batches are left untouched."""

    @classmethod
    def setUpClass(cls):
        cls.fleet = Fleet("stopped", {
            "a-newer": [adapter(0, PSIDS[0], OLD)],
            "b-burn-fails": [adapter(0, PSIDS[1], OLD), "fault burn-fail mt4099_pci_cr0 3"],
            "c-newer": [adapter(0, PSIDS[0], OLD)],
            "d-newer": [adapter(0, PSIDS[0], OLD)],
        })
        cls.sims_before = {h: cls.fleet.sim(h) for h in cls.fleet.servers}
        # Leftovers of an earlier run must not show up as this run's.
        stale = os.path.join(cls.fleet.root, "results", "d-newer")
        os.makedirs(stale)
        with open(os.path.join(stale, "outcome.json"), "w") as f:
            json.dump({"host": "d-newer", "adapters": [{"outcome": "flashed"}]}, f)
        cls.status, cls.output, cls.recap = cls.fleet.run("results", "-e", "corvan_serial=2")

    def test_later_batches_untouched(self):
        self.assertNotEqual(self.status, 0, self.output)
        for host in ["c-newer", "d-newer"]:
            with self.subTest(host=host):
                self.assertFalse(os.path.exists(os.path.join(self.fleet.servers[host], "vendor_sim.journal")))
                self.assertFalse(os.path.exists(os.path.join(self.fleet.servers[host], "C:\\ravuvido.log")))
                self.assertEqual(self.fleet.sim(host), self.sims_before[host])
                self.assertNotIn(host, self.recap)

    def test_first_batch_done_and_summarised_despite_the_abort(self):
        self.assertEqual(len(self.fleet.burns("a-newer")), 1)
        rows = summary(os.path.join(self.fleet.root, "results"))
        self.assertEqual([r[0] for r in rows[1:]], ["a-newer", "b-burn-fails"])
        self.assertEqual([r[-1] for r in rows[1:]], ["flashed", "flash-failed"])

    def test_summary_can_be_rebuilt_on_its_own(self):
        results = os.path.join(self.fleet.root, "results")
        with open(os.path.join(results, "summary.csv")) as f:
            before = f.read()
        os.remove(os.path.join(results, "summary.csv"))
        subprocess.run(["python3", HELPER, "summary", results], check=True)
        with open(os.path.join(results, "summary.csv")) as f:
            self.assertEqual(f.read(), before)


class RebootTest(NothingLeftRunning, unittest.TestCase):
    """corvan_reboot reboots only the servers whose firmware changed and
    that did not fail, even when a batch-mate failed. Here the reboot module
    refuses a local connection, which shows that it was reached, and for
    which server."""

    def test_only_changed_servers_are_rebooted(self):
        fleet = Fleet("reboot", {
            "newer": [adapter(0, PSIDS[0], OLD)],
            "current": [adapter(0, PSIDS[1], NEW)],
            "burn-fails": [adapter(0, PSIDS[2], OLD), "fault burn-fail mt4099_pci_cr0 7"],
            "flashed-one-failed": [adapter(0, PSIDS[3], OLD), adapter(1, PSIDS[4], OLD),
                                   "fault burn-fail mt4099_pci_cr1 5"],
            "next-batch": [adapter(0, PSIDS[0], OLD)],
        })
        status, output, recap = fleet.run("results", "-e", "corvan_reboot=true", "-e", "corvan_serial=4")
        self.assertNotEqual(status, 0, output)
        rebooting = output.split("RUNNING HANDLER [corvan : Reboot the POSIX server to load the new firmware]", 1)[1]
        rebooting = re.split(r"\n(?:TASK|RUNNING HANDLER) \[", rebooting, 1)[0]
        self.assertRegex(rebooting, r"fatal: \[newer\]: FAILED!.*would reboot the control node")
        # A server that flashed one adapter and failed another is left for a
        # person to look at.
        self.assertEqual(re.findall(r"^(?:ok|changed|fatal): \[([^\]]+)\]", rebooting, re.M), ["newer"], output)
        # The failed reboot fails its server, in its outcome and in the
        # summary, and stops the rollout after the batch.
        self.assertEqual(recap["newer"]["failed"], 1, output)
        results = os.path.join(fleet.root, "results")
        self.assertEqual({h: outcome(results, h)["failed"] for h in recap},
                         {"newer": True, "current": False, "burn-fails": True, "flashed-one-failed": True})
        newer = outcome(results, "newer")
        self.assertEqual(newer["adapters"][0]["outcome"], "flashed")
        self.assertEqual((newer["reboot"]["rebooted"], newer["reboot"]["succeeded"]), (True, False))
        self.assertIn("reboot failed", newer["error"])
        self.assertEqual(reboots(results), {"newer": "reboot-failed", "current": "", "burn-fails": "",
                                            "flashed-one-failed": ""})
        self.assertEqual([r[0] for r in summary(results)[1:]],
                         ["burn-fails", "current", "flashed-one-failed", "flashed-one-failed", "newer"])
        self.assertEqual(fleet.burns("next-batch"), [])


class BatchMateTest(NothingLeftRunning, unittest.TestCase):
    """Servers that cannot be run on beside one that flashed, in the canary's
    batch and in the next: each is judged on its own, and the rollout stops
    after the batch."""

    def test_each_server_keeps_its_own_outcome(self):
        # A regular file where the work folder's parent should be.
        blocker = os.path.join(ROOT, "batch-mates-blocker")
        os.makedirs(ROOT, exist_ok=True)
        with open(blocker, "w") as f:
            f.write("not a folder\n")
        fleet = Fleet("batch-mates", {
            "a-canary": [adapter(0, PSIDS[0], OLD)],
            "b-newer": [adapter(0, PSIDS[0], OLD)],
            "c-no-folder": [adapter(0, PSIDS[1], OLD)],
            "d-unreachable": [],
            "e-later": [adapter(0, PSIDS[0], OLD)],
        }, host_vars={
            "c-no-folder": "ansible_connection=local corvan_work_dir=%s/work" % blocker,
            "d-unreachable": "ansible_connection=ssh ansible_host=127.0.0.1 ansible_port=9 "
                             "ansible_ssh_common_args='-o ConnectTimeout=3'",
        })
        # The canary batch of one, then three.
        status, output, recap = fleet.run("results", "-e", '{"corvan_serial": [1, 3]}')
        self.assertNotEqual(status, 0, output)
        results = os.path.join(fleet.root, "results")
        got = {h: outcome(results, h) for h in ["a-canary", "b-newer", "c-no-folder", "d-unreachable"]}
        self.assertEqual({h: (o["failed"], o["changed"]) for h, o in got.items()},
                         {"a-canary": (False, True), "b-newer": (False, True),
                          "c-no-folder": (True, False), "d-unreachable": (True, False)})
        self.assertIn("cannot make", got["c-no-folder"]["error"])
        self.assertIn("unreachable", got["d-unreachable"]["error"])
        self.assertEqual(summary(results)[1:], [
            ["a-canary", card(0), PSIDS[0], OLD, NEW, "upgrade", "flashed"],
            ["b-newer", card(0), PSIDS[0], OLD, NEW, "upgrade", "flashed"],
            ["c-no-folder", "", "", "", "", "", "error"],
            ["d-unreachable", "", "", "", "", "", "error"],
        ])
        self.assertEqual({h: r["failed"] for h, r in recap.items()},
                         {"a-canary": 0, "b-newer": 0, "c-no-folder": 1, "d-unreachable": 1}, output)
        self.assertEqual(fleet.burns("e-later"), [])


class InputTest(NothingLeftRunning, unittest.TestCase):
    """Inputs are checked before any server is touched."""

    def test_bad_inputs_stop_before_any_server(self):
        fleet = Fleet("inputs", {"a": [adapter(0, PSIDS[0], OLD)], "b": [adapter(0, PSIDS[1], OLD)]})
        controller = os.path.join(fleet.root, "controller")
        os.makedirs(controller, exist_ok=True)
        # What the controller's working folder must never send anywhere.
        with open(os.path.join(controller, "vault-password"), "w") as f:
            f.write("secret\n")
        empty = os.path.join(fleet.root, "empty-package")
        os.makedirs(empty)
        # A second inventory that gives one server a setting of the wrong type.
        odd = os.path.join(fleet.root, "odd-setting.ini")
        with open(odd, "w") as f:
            f.write("[corvan_servers]\nb corvan_reboot_timeout=soon\n")
        # And one that gives a server a Windows poll of 0.
        no_poll = os.path.join(fleet.root, "no-poll.ini")
        with open(no_poll, "w") as f:
            f.write("[corvan_servers]\nb corvan_windows_poll=0\n")
        cases = [
            ("no package folder", [], False, "corvan_package_dir"),
            ("an empty package folder", ["-e", "corvan_package_dir=" + empty], False, "holds no corvan"),
            ("a missing package folder", ["-e", "corvan_package_dir=" + empty + "/none"], False, "does not exist"),
            ("a setting of the wrong type", ["-e", '{"corvan_reboot_timeout": "soon"}'], True, "corvan_reboot_timeout"),
            ("one server's setting of the wrong type", ["-i", odd], True, "b: argument 'corvan_reboot_timeout'"),
            ("a Windows time limit of 0", ["-e", '{"corvan_windows_timeout": 0}'], True,
             "a: corvan_windows_timeout must be at least 1, got 0"),
            ("one server's Windows poll of 0", ["-i", no_poll], True, "b: corvan_windows_poll must be at least 1, got 0"),
        ]
        for name, options, package, message in cases:
            with self.subTest(name):
                status, output, recap = fleet.run("results", *options, package=package)
                self.assertNotEqual(status, 0, output)
                self.assertIn(message, output)
                self.assertEqual(recap, {}, output)
                for host, work in fleet.servers.items():
                    self.assertEqual(sorted(os.listdir(work)), ["server.sim"], host)


class WorkFolderTest(NothingLeftRunning, unittest.TestCase):
    """A work folder somebody else controls is refused: nothing is copied
    into it and nothing runs."""

    def test_foreign_and_open_folders_are_refused(self):
        fleet = Fleet("work-folders", {
            "fresh": [adapter(0, PSIDS[0], OLD)],
            "world-writable": [adapter(0, PSIDS[0], OLD)],
            "group-writable": [adapter(0, PSIDS[0], OLD)],
            "foreign": [adapter(0, PSIDS[0], OLD)],
            "link": [adapter(0, PSIDS[0], OLD)],
            "open-parent": [adapter(0, PSIDS[0], OLD)],
            "sticky-parent": [adapter(0, PSIDS[0], OLD)],
        }, host_vars={
            "fresh": "ansible_connection=local corvan_work_dir=%s" % os.path.join(
                ROOT, "work-folders", "servers", "fresh", "made", "here"),
            # Another user could put a folder of theirs in the work
            # folder's place; with the sticky bit they could not.
            "open-parent": "ansible_connection=local corvan_work_dir=%s" % os.path.join(
                ROOT, "work-folders", "servers", "open-parent", "work"),
            "sticky-parent": "ansible_connection=local corvan_work_dir=%s" % os.path.join(
                ROOT, "work-folders", "servers", "sticky-parent", "work"),
        })
        for host, mode in [("open-parent", 0o777), ("sticky-parent", 0o1777)]:
            os.mkdir(os.path.join(fleet.servers[host], "work"), 0o700)
            shutil.move(os.path.join(fleet.servers[host], "server.sim"), os.path.join(fleet.servers[host], "work"))
            os.chmod(fleet.servers[host], mode)
        os.chmod(fleet.servers["world-writable"], 0o777)
        os.chmod(fleet.servers["group-writable"], 0o770)
        target = fleet.servers["link"] + "-target"
        os.rename(fleet.servers["link"], target)
        os.symlink(target, fleet.servers["link"])
        foreign = os.geteuid() == 0
        if foreign:
            os.chown(fleet.servers["foreign"], 65534, 65534)
        status, output, recap = fleet.run("results", "-e", "corvan_serial=7", "-e", "corvan_max_fail_percentage=100")
        results = os.path.join(fleet.root, "results")
        made = os.path.join(fleet.servers["fresh"], "made", "here")
        self.assertEqual(os.stat(made).st_mode & 0o777, 0o700)
        self.assertFalse(outcome(results, "fresh")["failed"], output)
        self.assertFalse(outcome(results, "sticky-parent")["failed"], output)
        got = outcome(results, "open-parent")
        self.assertTrue(got["failed"])
        self.assertIn("others may write to the folder above it", got["error"])
        self.assertEqual(os.listdir(os.path.join(fleet.servers["open-parent"], "work")), ["server.sim"])
        refused = ["world-writable", "group-writable", "link"] + (["foreign"] if foreign else [])
        for host in refused:
            with self.subTest(host):
                got = outcome(results, host)
                self.assertTrue(got["failed"])
                self.assertIn("refusing the work folder", got["error"])
                self.assertEqual(sorted(os.listdir(fleet.servers[host])), ["server.sim"])
                self.assertEqual(recap[host]["failed"], 1)


class TruthfulOutcomeTest(NothingLeftRunning, unittest.TestCase):
    """Runs whose findings cannot be trusted are errors, not "no-adapter" or
    "no-image"."""

    def test_cut_runs_are_errors(self):
        fleet = Fleet("truthful", {
            "listing-hangs": [adapter(0, PSIDS[0], OLD), "fault sleep mst forever"],
            "query-hangs": [adapter(0, PSIDS[0], OLD), "fault sleep query forever"],
            "log-is-a-folder": [adapter(0, PSIDS[0], OLD)],
            "fine": [adapter(0, UNKNOWN_PSID, OLD)],
        })
        os.mkdir(os.path.join(fleet.servers["log-is-a-folder"], "C:\\ravuvido.log"))
        status, output, recap = fleet.run("results", "-e", "corvan_serial=4", "--check",
                                          env={"CORVAN_QUERY_TIMEOUT": "1"})
        results = os.path.join(fleet.root, "results")
        for host, says in [("listing-hangs", "did not end within 1 s"), ("query-hangs", "did not end within 1 s"),
                           ("log-is-a-folder", "log could not be opened")]:
            with self.subTest(host):
                got = outcome(results, host)
                self.assertTrue(got["failed"])
                self.assertIn(says, got["error"])
                self.assertEqual({a["outcome"] for a in got["adapters"]}, {"error"})
                self.assertEqual(recap[host]["failed"], 1, output)
        self.assertEqual(outcome(results, "fine")["adapters"][0]["outcome"], "no-image")
        self.assertEqual(recap["fine"]["failed"], 0, output)


class EarlierRunTest(NothingLeftRunning, unittest.TestCase):
    """What a run left that never reached the controller (here a run cut
    during its burn: started, no exit status, nobody holding the lock) is
    recorded by the next rollout before anything else, and a burn it
    logged as started but never as ended shows as such."""

    def test_a_cut_run_is_recorded_by_the_next_rollout(self):
        fleet = Fleet("earlier-run", {"cut": [adapter(0, PSIDS[0], NEW)], "plain": [adapter(0, PSIDS[1], OLD)]})
        work = fleet.servers["cut"]
        os.mkdir(os.path.join(work, ".corvan-fleet"), 0o700)
        with open(os.path.join(work, ".corvan-fleet", "id"), "w") as f:
            f.write("1-earlier\n")
        with open(os.path.join(work, "C:\\ravuvido.log"), "w") as f:
            f.write("DEBUG LOG:  [Mon Dec 14 08:00:00 2026] Burn of %s with %s started\n" % (card(0), IMAGES[0]))
        status, output, recap = fleet.run("results", "-e", "corvan_serial=2", "-e", "corvan_max_fail_percentage=100")
        results = os.path.join(fleet.root, "results")
        got = outcome(results, "cut")
        self.assertEqual((got["earlier_run"]["run"], got["earlier_run"]["cut"]), ("1-earlier", True))
        self.assertEqual([(b["adapter"], b["status"]) for b in got["earlier_run"]["burns"]], [(card(0), None)])
        self.assertTrue(got["failed"])
        self.assertEqual(summary(results)[1:], [
            ["cut", card(0), PSIDS[0], NEW, NEW, "rewrite", "burn in progress or cut"],
            ["plain", card(0), PSIDS[1], OLD, NEW, "upgrade", "flashed"],
        ])
        # Recorded once: the rollout after it finds nothing earlier.
        fleet.run("again", "-e", "corvan_serial=2")
        self.assertNotIn("earlier_run", outcome(os.path.join(fleet.root, "again"), "cut"))


class HostileNameTest(NothingLeftRunning, unittest.TestCase):
    """Host names are the names of folders only through an escape; every
    host shows in the summary under its inventory name. The results folder's
    own name, where the package is packed, holds an apostrophe."""

    NAMES = ["../../escaped", "..", ".hidden", "a/b", "summary.csv", "+formula", "@formula"]

    def test_names_stay_inside_the_results_folder(self):
        servers = {name: [adapter(0, PSIDS[0], OLD)] for name in self.NAMES}
        fleet = Fleet("hostile-names", {})
        lines = ["[corvan_servers]"]
        for i, name in enumerate(self.NAMES):
            work = os.path.join(fleet.root, "servers", "s%d" % i)
            os.makedirs(work)
            with open(os.path.join(work, "server.sim"), "w") as f:
                f.write("\n".join(servers[name]) + "\n")
            fleet.servers[name] = work
            lines.append("%s corvan_work_dir=%s ansible_connection=local" % (name, work))
        lines += ["", "[corvan_servers:vars]", "ansible_python_interpreter=/usr/bin/python3",
                  'corvan_tool_dirs=["%s"]' % os.path.join(BUILD, "vendor_sim")]
        with open(fleet.inventory, "w") as f:
            f.write("\n".join(lines) + "\n")
        results_name = "it's results"
        status, output, recap = fleet.run(results_name, "-e", "corvan_serial=7", "-vvv")
        self.assertEqual(status, 0, output)
        results = os.path.join(fleet.root, results_name)
        inside = sorted(os.listdir(results))
        self.assertEqual(sorted(os.listdir(fleet.root)),
                         sorted(["package", "servers", "inventory.ini", "controller", results_name,
                                 results_name + ".out", "records"]))
        # The records of the runs are named as the results folders are.
        self.assertEqual(sorted(os.listdir(os.path.join(fleet.root, "records"))),
                         sorted(f for f in inside if os.path.isdir(os.path.join(results, f)) and f != ".corvan"))
        rows = summary(results)[1:]
        self.assertEqual(sorted(r[0] for r in rows),
                         sorted(["'+formula", "'@formula"] + [n for n in self.NAMES if n[0] not in "+@"]))
        for name in self.NAMES:
            with self.subTest(name):
                self.assertEqual(len(self.fleet_burns(fleet, name)), 1)
        for folder in inside:
            self.assertNotIn("/", folder)
            self.assertNotIn(folder, ("..", "."))
        self.assertNotIn("summary.csv", [f for f in inside if os.path.isdir(os.path.join(results, f))])

    @staticmethod
    def fleet_burns(fleet, name):
        return fleet.burns(name)


if __name__ == "__main__":
    unittest.main(verbosity=2)
