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

    def run(self, results, *options):
        """Runs the playbook from a folder of its own; returns the exit
        status, the output and the recap per host."""
        cwd = os.path.join(self.root, "controller")
        os.makedirs(cwd, exist_ok=True)
        command = ["ansible-playbook", "-i", self.inventory, PLAYBOOK,
                   "-e", "corvan_package_dir=" + self.package,
                   "-e", "corvan_results_dir=" + os.path.join(self.root, results)] + list(options)
        done = subprocess.run(command, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        with open(os.path.join(self.root, results + ".out"), "w") as f:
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


def summary(results_dir):
    """The header and the rows of summary.csv, which lists servers in the
    order they were judged, sorted."""
    with open(os.path.join(results_dir, "summary.csv"), newline="") as f:
        rows = list(csv.reader(f))
    return rows[:1] + sorted(rows[1:])


def outcome(results_dir, host):
    with open(os.path.join(results_dir, host, "outcome.json")) as f:
        return json.load(f)


def task_statuses(output, task):
    """host -> ok/changed/failed/skipping for one task of the play."""
    section = output.split("TASK [corvan : %s]" % task, 1)[1].split("\nTASK [", 1)[0]
    section = section.split("\nPLAY RECAP", 1)[0]
    return {m.group(2): m.group(1) for m in re.finditer(r"^(ok|changed|failed|fatal|skipping): \[([^\]]+)\]", section, re.M)}


HEADER = ["host", "adapter", "psid", "installed", "available", "action", "outcome"]


class RolloutTest(unittest.TestCase):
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
        self.assertIn("| two-one-fails | mt4099_pci_cr1 | %s | %s | %s | upgrade | flash-failed |"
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


class StoppedRolloutTest(unittest.TestCase):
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


class RebootTest(unittest.TestCase):
    """corvan_reboot reboots only the servers whose firmware changed. Here
    the reboot module refuses a local connection, which shows that it was
    reached, and for which server."""

    def test_only_changed_servers_are_rebooted(self):
        fleet = Fleet("reboot", {"newer": [adapter(0, PSIDS[0], OLD)], "current": [adapter(0, PSIDS[1], NEW)]})
        status, output, recap = fleet.run("results", "-e", "corvan_reboot=true", "-e", "corvan_serial=2")
        self.assertNotEqual(status, 0, output)
        rebooting = output.split("RUNNING HANDLER [corvan : Reboot the POSIX server to load the new firmware]", 1)[1]
        self.assertRegex(rebooting, r"fatal: \[newer\]: FAILED!.*would reboot the control node")
        self.assertNotIn("[current]", rebooting)
        self.assertEqual((recap["current"]["failed"], recap["newer"]["failed"]), (0, 1), output)


if __name__ == "__main__":
    unittest.main(verbosity=2)
