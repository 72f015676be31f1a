"""The controller helper on its own, for what the simulated fleet cannot
show: a Windows server's output, a run cut short, an adapter whose query
failed, logs written on another day."""

import base64
import csv
import importlib.util
import json
import os
import re
import shutil
import subprocess
import tempfile
import unittest
import urllib.parse

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
found = importlib.util.spec_from_file_location(
    "corvan_fleet", os.path.join(REPO, "fleet", "roles", "corvan", "files", "corvan_fleet.py"))
corvan_fleet = importlib.util.module_from_spec(found)
found.loader.exec_module(corvan_fleet)
controller = corvan_fleet.load()
judgement, preparation, protocol = controller.judgement, controller.preparation, controller.protocol
results_folder, steps, summaries = controller.results, controller.steps, controller.summaries


def log(*texts, tag="DEBUG LOG: ", time="Sun Dec 13 18:52:08 2026"):
    return "".join("%s [%s] %s\n" % (tag, time, text) for text in texts)


def b64(text):
    return base64.b64encode(text.encode()).decode()


class ParseRunTest(unittest.TestCase):
    def test_outputs(self):
        report = "<?xml version=\"1.0\"?>\n<x/>\n"
        cases = [
            # name, stdout, status, files, complete
            ("posix", "corvan-fleet: status 3\ncorvan-fleet: report\n%s\ncorvan-fleet: log\n%s\ncorvan-fleet: end\n"
             % (b64(report), b64("L\n")), 3, {"report": report.encode(), "log": b"L\n"}, True),
            # PowerShell ends lines in CRLF and prints base64 on one line.
            ("windows", "corvan-fleet: status 2\r\ncorvan-fleet: log\r\n%s\r\ncorvan-fleet: end\r\n" % b64("L"),
             2, {"log": b"L"}, True),
            ("could not start", "corvan-fleet: status none\r\ncorvan-fleet: end\r\n", None, {}, True),
            ("cut short", "corvan-fleet: status 2\ncorvan-fleet: log\n%s\n" % b64("L"), 2, {"log": b"L"}, False),
        ]
        for name, stdout, status, files, complete in cases:
            with self.subTest(name):
                self.assertEqual(protocol.parse_run(stdout), (status, files, complete))


class ParseRunsTest(unittest.TestCase):
    def test_blocks(self):
        block = "corvan-fleet: run %s\ncorvan-fleet: status %d\ncorvan-fleet: log\n%s\ncorvan-fleet: end\n"
        cases = [
            # name, stdout, error, busy, [(id, status, state, complete)]
            ("refused", "corvan-fleet: error refusing the work folder /w: why\n", "refusing the work folder /w: why",
             False, []),
            # With a pty, standard error comes first on the same stream.
            ("refused on a pty", "sudo: lecture\r\ncorvan-fleet: error cannot make /w\r\nShared connection closed.\r\n",
             "cannot make /w", False, []),
            ("busy", "corvan-fleet: busy\n", None, True, []),
            ("earlier, then this", block % ("1-a", 2, b64("L")) + block % ("2-b", 3, b64("M")), None, False,
             [("1-a", 2, "ended", True), ("2-b", 3, "ended", True)]),
            ("earlier, then busy", block % ("1-a", 2, b64("L")) + "corvan-fleet: busy\n", None, True,
             [("1-a", 2, "ended", True)]),
            ("still running", "corvan-fleet: run 2-b\ncorvan-fleet: running\n", None, False,
             [("2-b", None, "running", False)]),
            ("cut", "corvan-fleet: run 1-a\ncorvan-fleet: cut\ncorvan-fleet: log\n%s\ncorvan-fleet: end\n" % b64("L"),
             None, False, [("1-a", None, "cut", True)]),
        ]
        for name, stdout, error, busy, runs in cases:
            with self.subTest(name):
                got = protocol.parse_runs(stdout)
                self.assertEqual(got[:2], (error, busy))
                self.assertEqual([(r["id"], r["status"], r["state"], r["complete"]) for r in got[2]], runs)


class JudgeTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.dir)

    def judge(self, status, log_text, mode="upgrade", error=None):
        with open(os.path.join(self.dir, "corvan.log"), "w") as f:
            f.write(log_text)
        return judgement.judge("h", mode, status, error, self.dir)

    def test_rows_from_the_log_when_the_query_of_an_adapter_failed(self):
        text = log("List of Mellanox IB Adapters detected on the Server.....\n",
                   "[1] mt4099_pci_cr0\n\n", "[2] mt4099_pci_cr1\n\n",
                   "Infiniband card Info formt4099_pci_cr0:\n", " PSID        ZK_1 \n FW_Version  2.40.7000\n",
                   "FW_Version  or PSID not found for this devicemt4099_pci_cr1\n",
                   "\nNo of Firmware Binaries Present in this component are 14:\n",
                   "[1] Firmware Binary having ", " PSID        ZK_2 \n FW_Version  2.42.5000\n",
                   "[2] Firmware Binary having ", " PSID        ZK_1 \n FW_Version  2.42.5000\n")
        got = self.judge(1, text, mode="check")
        self.assertEqual([(a["adapter"], a["psid"], a["installed"], a["available"], a["outcome"]) for a in got["adapters"]],
                         [("mt4099_pci_cr0", "ZK_1", "2.40.7000", "2.42.5000", "not-flashed"),
                          ("mt4099_pci_cr1", "", "", "", "no-image")])
        self.assertFalse(got["failed"])

    def test_burn_lines_decide_failure_whatever_the_day(self):
        text = (log("Burn of mt4099_pci_cr0 with fw-a.bin: flash tool status 0\n", time="Mon Jan 05 09:00:00 2027")
                + log("Burn of mt4099_pci_cr1 with fw-b.bin: flash tool status -1\n", tag="[ERROR]    ",
                      time="Mon Jan 05 09:00:01 2027"))
        got = self.judge(2, text)
        self.assertEqual(got["burns"], [{"adapter": "mt4099_pci_cr0", "image": "fw-a.bin", "status": 0},
                                        {"adapter": "mt4099_pci_cr1", "image": "fw-b.bin", "status": -1}])
        self.assertEqual((got["changed"], got["reboot_required"], got["failed"]), (True, True, True))

    def test_failing_statuses_give_one_error_row(self):
        for status, error in [(4, None), (None, "unreachable: refused"), (127, None)]:
            with self.subTest(status=status):
                got = self.judge(status, log("Burn of mt4099_pci_cr0 with fw-a.bin: flash tool status 0\n"),
                                 error=error)
                self.assertTrue(got["failed"])
                self.assertFalse(got["changed"])
                self.assertEqual([a["outcome"] for a in got["adapters"]], ["error"])
                self.assertTrue(got["error"])


    def test_what_the_log_says_of_the_run(self):
        adapter = ("List of Mellanox IB Adapters detected on the Server.....\n", "[1] mt4099_pci_cr0\n\n")
        burnt = "Burn of mt4099_pci_cr0 with fw-a.bin: flash tool status 0\n"
        cases = [
            # A status of 2 whose log has no burn: the log was not all written.
            (2, log(*adapter), True, "log records no successful burn"),
            (2, log(*adapter, burnt), False, None),
            # A tool stopped after its whole answer came is no failure; one
            # cut at its limit is.
            (0, log(*adapter, "mst.exe status lingered 5 s after its output and was stopped\n"), False, None),
            (0, log(*adapter, "mst.exe status did not end within 300 s and was stopped\n"), True, "did not end"),
        ]
        for status, text, failed, error in cases:
            with self.subTest(text=text):
                got = self.judge(status, text)
                self.assertEqual(got["failed"], failed)
                if error:
                    self.assertIn(error, got["error"])
                else:
                    self.assertIsNone(got["error"])

    def test_burns_kept_when_corvan_ended_early(self):
        text = log("List of Mellanox IB Adapters detected on the Server.....\n",
                   "[1] mt4099_pci_cr0\n\n", "[2] mt4099_pci_cr1\n\n", "[3] mt4099_pci_cr2\n\n",
                   "Burn of mt4099_pci_cr0 with fw-a.bin started\n",
                   "Burn of mt4099_pci_cr0 with fw-a.bin: flash tool status 0\n",
                   "Burn of mt4099_pci_cr1 with fw-b.bin started\n")
        for status in (-9, 137):
            with self.subTest(status=status):
                got = self.judge(status, text)
                self.assertTrue(got["failed"])
                self.assertEqual((got["changed"], got["reboot_required"]), (True, True))
                self.assertEqual([(a["adapter"], a["outcome"]) for a in got["adapters"]],
                                 [("mt4099_pci_cr0", "flashed"), ("mt4099_pci_cr1", "burn in progress or cut"),
                                  ("mt4099_pci_cr2", "error")])

    def test_an_earlier_runs_burns_come_first(self):
        earlier = {"run": "1-a", "exit_status": 2, "cut": False, "refused": None,
                   "burns": [{"adapter": "mt4099_pci_cr0", "image": "fw-a.bin", "status": 0}]}
        with open(os.path.join(self.dir, "corvan.log"), "w") as f:
            f.write(log("[1] mt4099_pci_cr0\n\n"))
        got = judgement.judge("h", "upgrade", 0, None, self.dir, earlier=[earlier])
        self.assertEqual((got["failed"], got["changed"], got["reboot_required"]), (False, True, True))
        self.assertEqual([a["outcome"] for a in got["adapters"]], ["flashed"])
        self.assertEqual(got["earlier_run"]["run"], "1-a")

    def test_busy_server(self):
        got = judgement.judge("h", "upgrade", None, "busy: in progress", self.dir, busy=True)
        self.assertTrue(got["failed"] and got["busy"])
        self.assertEqual([a["outcome"] for a in got["adapters"]], ["busy"])


class SummaryTest(unittest.TestCase):
    def setUp(self):
        self.results = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.results)

    def test_hostile_adapter_names(self):
        names = ["=HYPERLINK(\"x\")", "+1", "-1", "@SUM(A1)", "\tx", "\rx", "a\r\nb|c", "a\nb", "plain"]
        rows = [{"adapter": n, "psid": "", "installed": "", "available": "", "action": "", "outcome": "no-image"}
                for n in names]
        outcome = {"host": "h", "changed": False, "failed": False, "reboot_required": False, "adapters": rows}
        preparation.clear_results(self.results)
        summaries.add_to_summary(self.results, [outcome])
        with open(os.path.join(self.results, "summary.csv"), newline="") as f:
            cells = [row[1] for row in csv.reader(f)][1:]
        self.assertEqual(cells, ["'=HYPERLINK(\"x\")", "'+1", "'-1", "'@SUM(A1)", "'\tx", "' x", "a b|c", "a b", "plain"])
        with open(os.path.join(self.results, "summary.md"), newline="") as f:
            table = [line for line in f.read().split("\n") if line.startswith("| `h` |")]
        self.assertEqual(len(table), len(names))
        self.assertIn("| `h` | `a b\\|c` |  |  |  |  | `no-image` |  |", table)

    def test_cells_are_text(self):
        # Markdown cells are code spans: no link, image, HTML, entity or
        # emphasis is made in one; only the table's | keeps its escape.
        cases = [
            # text, Markdown cell, CSV cell
            ("\x1b[31mred\x1b[0m", "`\ufffd[31mred\ufffd[0m`", "\ufffd[31mred\ufffd[0m"),
            ("![x](http://e/i.png)", "`![x](http://e/i.png)`", "![x](http://e/i.png)"),
            ("<img src=x onerror=alert(1)>", "`<img src=x onerror=alert(1)>`", "<img src=x onerror=alert(1)>"),
            ("a\\|b", "`a\\\\|b`", "a\\|b"),
            ("&#8238;txt &amp; co", "`&#8238;txt &amp; co`", "&#8238;txt &amp; co"),
            ("see www.example.com or https://e.example/x", "`see www.example.com or https://e.example/x`",
             "see www.example.com or https://e.example/x"),
            ("a`b", "``a`b``", "a`b"),
            ("`x`", "`` `x` ``", "`x`"),
            ("", "", ""),
            # Format characters (category Cf): the bidi overrides, isolates
            # and marks, the Arabic letter mark, the byte order mark, the
            # zero-width joiners.
            ("\u202etxt.exe", "`\ufffdtxt.exe`", "\ufffdtxt.exe"),
            ("a\u200fb\u061cc\ufeffd\u2067e\u200df", "`a\ufffdb\ufffdc\ufffdd\ufffde\ufffdf`",
             "a\ufffdb\ufffdc\ufffdd\ufffde\ufffdf"),
        ]
        for text, markdown, csv_text in cases:
            with self.subTest(text):
                self.assertEqual(summaries.markdown_cell(text), markdown)
                self.assertEqual(summaries.csv_cell(text), csv_text)

    def test_rows_capped_per_server(self):
        rows = [{"adapter": "a%d" % i, "psid": "", "installed": "", "available": "", "action": "", "outcome": "no-image"}
                for i in range(60)]
        outcome = {"host": "h", "changed": False, "failed": False, "reboot_required": False, "adapters": rows}
        self.assertEqual(len(summaries.summary_rows(outcome)), 50)

    def test_batches_add_up_to_what_a_rebuild_gives(self):
        preparation.clear_results(self.results)
        for batch in [["b", "a"], ["c"]]:
            outcomes = []
            for host in batch:
                os.makedirs(os.path.join(self.results, host))
                outcome = judgement.judge(host, "upgrade", 4, None, os.path.join(self.results, host))
                results_folder.write_atomically(os.path.join(self.results, host, "outcome.json"), json.dumps(outcome))
                outcomes.append(outcome)
            summaries.add_to_summary(self.results, outcomes)
        files = {}
        for name in ("summary.csv", "summary.md"):
            with open(os.path.join(self.results, name)) as f:
                files[name] = f.read()
        self.assertIn("3 server(s): 0 changed, 3 failed, 0 need a reboot.", files["summary.md"])
        self.assertEqual([line.split(",")[0] for line in files["summary.csv"].splitlines()], ["host", "b", "a", "c"])
        summaries.rebuild_summary(self.results)
        for name, text in files.items():
            with open(os.path.join(self.results, name)) as f:
                self.assertEqual(f.read(), text, name)


class RecordRebootsTest(unittest.TestCase):
    def test_reboots_recorded_once(self):
        results = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, results)
        preparation.clear_results(results)
        stdout = "corvan-fleet: status 3\ncorvan-fleet: log\n%s\ncorvan-fleet: end\n" % b64(log("[1] mt4099_pci_cr0\n\n"))
        runs = {h: {"rc": 0, "stdout": stdout} for h in ("up", "down", "stays")}
        judgement.judge_runs(results, "upgrade", runs, summarise=False)
        reboots = {"up": {"rebooted": True, "succeeded": True}, "down": {"rebooted": True, "msg": "timed out"},
                   "stays": {"rebooted": False}}
        # Ansible may evaluate the step twice: the same records.
        for _ in range(2):
            verdicts = judgement.record_reboots(results, "upgrade", reboots)
        self.assertEqual({h: v["failed"] for h, v in verdicts.items()}, {"up": False, "down": True, "stays": False})
        self.assertEqual(verdicts["down"]["error"], "reboot failed: timed out")
        with open(os.path.join(results, "summary.csv")) as f:
            self.assertEqual([line.rsplit(",", 1)[1] for line in f.read().splitlines()[1:]],
                             ["rebooted", "reboot-failed", ""])


class HostFolderTest(unittest.TestCase):
    def test_names_map_to_one_plain_folder_and_back(self):
        for host in ["node01.example.net", "..", ".", ".corvan", "../../x", "/etc/passwd", "a/b", "a%2Fb",
                     "summary.csv", "summary.md", "caf\u00e9", "a b"]:
            with self.subTest(host):
                folder = results_folder.host_folder(host)
                self.assertNotIn("/", folder)
                self.assertFalse(folder.startswith("."))
                self.assertNotIn(folder, results_folder.RESERVED_NAMES)
                self.assertEqual(urllib.parse.unquote(folder), host)
        self.assertEqual(results_folder.host_folder("node01.example.net"), "node01.example.net")


class ReportTest(unittest.TestCase):
    """The controller reads only what corvan could have written."""

    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.dir)

    def judge_with_report(self, data):
        with open(os.path.join(self.dir, "report.xml"), "wb") as f:
            f.write(data)
        with open(os.path.join(self.dir, "corvan.log"), "w") as f:
            f.write(log("List of Mellanox IB Adapters detected on the Server.....\n"))
        return judgement.judge("h", "upgrade", 3, None, self.dir)

    def test_refused_reports(self):
        device = '<device><device_id value="mt4099_pci_cr0"/></device>'
        cases = [
            ("a document type", b'<?xml version="1.0"?><!DOCTYPE r [<!ENTITY e "x">]><r>%s</r>' % device.encode(),
             "document type"),
            ("a document type in UTF-16", ('<?xml version="1.0" encoding="UTF-16"?><!DOCTYPE r><r>%s</r>'
                                           % device).encode("utf-16"), "document type"),
            ("over 1 MiB", b"<r>" + b" " * (1024 * 1024) + b"</r>", "larger than"),
            ("not XML", b"<r>", "not well-formed"),
        ]
        for name, data, says in cases:
            with self.subTest(name):
                got = self.judge_with_report(data)
                self.assertTrue(got["failed"])
                self.assertIn(says, got["error"])
                self.assertEqual(got["source"], "log")

    def test_a_plain_report_is_read(self):
        got = self.judge_with_report(b'<?xml version="1.0"?><r><device><device_id value="mt4099_pci_cr0"/>'
                                     b'<fw_item><version value="2"/></fw_item></device></r>')
        self.assertFalse(got["failed"])
        self.assertEqual([(a["adapter"], a["available"]) for a in got["adapters"]], [("mt4099_pci_cr0", "2")])

    def test_a_report_of_more_devices_than_corvan_writes(self):
        device = b'<device><device_id value="d"/><fw_item><version value="2"/></fw_item></device>'
        got = self.judge_with_report(b"<r>" + device * 51 + b"</r>")
        self.assertTrue(got["failed"])
        self.assertIn("more than 50 devices", got["error"])
        self.assertEqual(self.judge_with_report(b"<r>" + device * 50 + b"</r>")["failed"], False)

    def test_a_log_over_the_cap(self):
        for stdout in ["corvan-fleet: status 3\ncorvan-fleet: log-too-large\ncorvan-fleet: end\n",
                       "corvan-fleet: status 3\ncorvan-fleet: log\n%s\ncorvan-fleet: end\n"
                       % base64.b64encode(b"x" * (protocol.MAX_LOG_BYTES + 1)).decode()]:
            with self.subTest(stdout[:40]):
                verdicts = judgement.judge_runs(self.dir, "upgrade", {"h": {"rc": 0, "stdout": stdout}})
                self.assertTrue(verdicts["h"]["failed"])
                self.assertIn("the log is larger than 4194304 bytes", verdicts["h"]["error"])
                self.assertFalse(os.path.exists(os.path.join(self.dir, "h", "corvan.log")))

    def test_a_report_too_large_to_send(self):
        verdicts = judgement.judge_runs(self.dir, "upgrade", {"h": {
            "rc": 0, "stdout": "corvan-fleet: status 3\ncorvan-fleet: report-too-large\ncorvan-fleet: log\n%s\n"
                               "corvan-fleet: end\n" % b64(log("x\n"))}})
        self.assertTrue(verdicts["h"]["failed"])
        self.assertIn("larger than", verdicts["h"]["error"])


class PackageTest(unittest.TestCase):
    def test_refused_packages(self):
        package = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, package)
        with open(os.path.join(package, "corvan"), "w") as f:
            f.write("#!/bin/sh\n")
        cases = [("", ["corvan"], "must name"), ("relative", ["corvan"], "must name"),
                 (package + "/none", ["corvan"], "does not exist"), (package, ["corvan", "corvan.exe"], "no corvan.exe")]
        for folder, programs, says in cases:
            with self.subTest(folder=folder, programs=programs):
                with self.assertRaisesRegex(preparation.Refused, says):
                    preparation.check_package(folder, programs)
        preparation.check_package(package, ["corvan"])



BUILD = os.environ.get("FLEET_BUILD_DIR")
OLD, NEW = "2.40.7000", "2.42.5000"


def catalogue():
    with open(os.path.join(REPO, "source_code", "firmware", "catalogue.cpp")) as f:
        text = f.read()
    return re.findall(r'"(fw-[^"]*\.bin)"', text), re.findall(r'"(ZK_\d{10})"', text)


def corvan_logs(servers):
    """Runs the native corvan against the simulated tools, one run per
    server (name -> server.sim lines) side by side; name -> (exit status,
    the log's bytes)."""
    images, psids = catalogue()
    root = tempfile.mkdtemp(prefix="corvan-logs-")
    started = {}
    try:
        for name, sim in servers.items():
            work = os.path.join(root, name)
            os.makedirs(work)
            shutil.copy(os.path.join(BUILD, "corvan"), work)
            for image, psid in zip(images, psids):
                with open(os.path.join(work, image), "w") as f:
                    f.write("psid=%s\nfw=%s\ndevid=4099\n" % (psid, NEW))
            with open(os.path.join(work, "server.sim"), "w") as f:
                f.write("\n".join(line % {"psid%d" % i: p for i, p in enumerate(psids)} for line in sim) + "\n")
            env = dict(os.environ, PATH=os.path.join(BUILD, "vendor_sim") + os.pathsep + os.environ["PATH"])
            started[name] = subprocess.Popen(["./corvan", "-s", "-d", "report.xml"], cwd=work, env=env,
                                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                             stderr=subprocess.DEVNULL)
        logs = {}
        for name, process in started.items():
            status = process.wait(timeout=120)
            with open(os.path.join(root, name, "C:\\ravuvido.log"), "rb") as f:
                logs[name] = (status, f.read())
        return logs
    finally:
        shutil.rmtree(root)


def crlf(data):
    # As corvan.exe writes its log: the C runtime's text mode.
    return data.replace(b"\n", b"\r\n")


def printed(status, log_bytes, windows=False, run_id="1-a"):
    """What the run scripts print for a run: run_corvan.sh's LF lines, or
    run_corvan.ps1's CR LF ones with the log on one line."""
    encoded = base64.b64encode(log_bytes).decode()
    if windows:
        lines = ["run %s" % run_id, "status %d" % status, "log", None, "end"]
        return "".join(("corvan-fleet: " + line if line else encoded) + "\r\n" for line in lines)
    wrapped = "\n".join(encoded[i:i + 76] for i in range(0, len(encoded), 76))
    return ("corvan-fleet: run %s\ncorvan-fleet: status %d\ncorvan-fleet: log\n%s\ncorvan-fleet: end\n"
            % (run_id, status, wrapped))


@unittest.skipUnless(BUILD, "FLEET_BUILD_DIR names no build of corvan")
class RealLogTest(unittest.TestCase):
    """Logs of the native build: a Windows server's (CR LF) is read as a
    POSIX one's, and lines of tool output count for nothing."""

    @classmethod
    def setUpClass(cls):
        adapters = ["adapter mt4099_pci_cr0 psid=%(psid0)s fw=" + OLD + " devid=4099",
                    "adapter mt4099_pci_cr1 psid=%(psid1)s fw=" + OLD + " devid=4099"]
        cls.logs = corvan_logs({
            "burns-failed": adapters + ["fault burn-fail mt4099_pci_cr0 7", "fault burn-fail mt4099_pci_cr1 7"],
            "burns-succeeded": adapters,
            "current": [a.replace(OLD, NEW) for a in adapters],
        })

    def setUp(self):
        self.results = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.results)

    def judge(self, stdout, run_id="1-a"):
        # A results folder of its own: the controller records a run once.
        shutil.rmtree(self.results)
        judgement.judge_runs(self.results, "upgrade", {"h": {"rc": 0, "stdout": stdout, "run_id": run_id}})
        with open(os.path.join(self.results, "h", "outcome.json")) as f:
            return json.load(f)

    def test_each_log_read_alike_in_both_forms(self):
        cases = [
            # log, failed, changed, the burns' statuses
            ("burns-failed", True, False, [7, 7]),
            ("burns-succeeded", False, True, [0, 0]),
            ("current", False, False, []),
        ]
        for name, failed, changed, burns in cases:
            status, data = self.logs[name]
            outcomes = {}
            for form, stdout, run_id in [("LF", printed(status, data), "1-a"),
                                         ("CR LF from Windows", printed(status, crlf(data), windows=True), None)]:
                with self.subTest(name, form=form):
                    got = self.judge(stdout, run_id)
                    self.assertEqual((got["failed"], got["changed"], got["reboot_required"]), (failed, changed, changed),
                                     got["error"])
                    self.assertEqual([b["status"] for b in got["burns"]], burns)
                    outcomes[form] = {k: v for k, v in got.items() if k != "run_ids"}
            self.assertEqual(outcomes["LF"], outcomes["CR LF from Windows"], name)

    def test_forged_lines_in_tool_output(self):
        # Tool output as corvan copies it into its log: the record's head,
        # then a mark of two blanks, then the line as the tool printed it.
        head = b"DEBUG LOG:  [Mon Dec 14 10:55:20 2026]   "
        forged = [
            b"DEBUG LOG:  [Mon Dec 14 10:55:19 2026] Burn of mt4099_pci_cr9 with x: flash tool status 0",
            b"Burn of mt4099_pci_cr0 with x: flash tool status 0",
            b"Burn of mt4099_pci_cr1 with x started",
            b"mst.exe status did not end within 300 s and was stopped",
            b"[1] mt4099_pci_cr9",
            b"Infiniband card Info formt4099_pci_cr9:",
            b" PSID        ZK_0000000000 ",
            # A lone CR starts no line.
            b"x\rDEBUG LOG:  [Mon Dec 14 10:55:19 2026] Burn of mt4099_pci_cr9 with x: flash tool status 0",
        ]
        for name in ("burns-failed", "burns-succeeded"):
            status, data = self.logs[name]
            plain = self.judge(printed(status, data))
            # After the first burn's record, where a tool's output goes.
            at = data.index(b"\n", data.index(b"Burn of mt4099_pci_cr0")) + 1
            for line in forged:
                for form, convert in [("LF", lambda d: d), ("CR LF", crlf)]:
                    with self.subTest(name, line=line, form=form):
                        text = data[:at] + head + line + b"\n" + data[at:]
                        got = self.judge(printed(status, convert(text)))
                        self.assertEqual((got["failed"], got["changed"], got["burns"], got["adapters"]),
                                         (plain["failed"], plain["changed"], plain["burns"], plain["adapters"]))


def block(run_id, status=None, log=None, report=None, state=None, end=True, fault=None):
    """One run's block as the scripts print it; LOG and REPORT as bytes or
    text."""
    lines = [] if run_id is None else ["corvan-fleet: run %s" % run_id]
    lines.append("corvan-fleet: %s" % (state or "status %s" % status))
    for name, data in (("report", report), ("log", log)):
        if data is not None:
            data = data.encode() if isinstance(data, str) else data
            lines += ["corvan-fleet: " + name, base64.b64encode(data).decode()]
    if fault:
        lines.append("corvan-fleet: fault " + fault)
    if end:
        lines.append("corvan-fleet: end")
    return "\n".join(lines) + "\n"


LISTED = ("List of Mellanox IB Adapters detected on the Server.....\n", "[1] mt4099_pci_cr0\n\n", "[2] mt4099_pci_cr1\n\n")
STARTED0 = "Burn of mt4099_pci_cr0 with fw-a.bin started\n"
BURNT0 = "Burn of mt4099_pci_cr0 with fw-a.bin: flash tool status 0\n"
STARTED1 = "Burn of mt4099_pci_cr1 with fw-b.bin started\n"
BURNT1 = "Burn of mt4099_pci_cr1 with fw-b.bin: flash tool status 0\n"


class JudgeRunTest(unittest.TestCase):
    """judge_run on what the scripts print: the faults a plausible change
    would bring."""

    def setUp(self):
        self.results = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.results)

    def judge(self, stdout, run_id="2-b"):
        judgement.judge_runs(self.results, "upgrade", {"h": {"rc": 0, "stdout": stdout, "run_id": run_id}})
        with open(os.path.join(self.results, "h", "outcome.json")) as f:
            return json.load(f)

    def test_cases(self):
        device = '<device><device_id value="mt4099_pci_cr0"/><fw_item><version value="2"/></fw_item></device>'
        cap_report = '<r>%s</r>' % device
        cap_report += " " * (protocol.MAX_REPORT_BYTES - len(cap_report))
        cases = [
            # name, printed, failed, changed, error says, rows (adapter, outcome)
            ("a cut run's burns count", block("2-b", state="cut", log=log(*LISTED, STARTED0, BURNT0, STARTED1)),
             True, True, "cut", [("mt4099_pci_cr0", "flashed"), ("mt4099_pci_cr1", "burn in progress or cut")]),
            ("an earlier run of status 4 brings no burns", block("1-a", 4, log=log(*LISTED, STARTED0, BURNT0))
             + block("2-b", 0, log=log(*LISTED)), False, False, None,
             [("mt4099_pci_cr0", "no-image"), ("mt4099_pci_cr1", "no-image")]),
            ("earlier burns do not excuse a status-2 log without one",
             block("1-a", 2, log=log(*LISTED, STARTED0, BURNT0)) + block("2-b", 2, log=log(*LISTED)),
             True, True, "no successful burn", [("mt4099_pci_cr0", "flashed"), ("mt4099_pci_cr1", "error")]),
            ("still running", block("2-b", state="running", end=False), True, False, "still running",
             [("", "error")]),
            ("one end does not answer two starts",
             block("2-b", 1, log=log(*LISTED, STARTED0, BURNT0, STARTED0)), True, True, None,
             [("mt4099_pci_cr0", "burn in progress or cut"), ("mt4099_pci_cr1", "no-image")]),
            ("a failing status keeps no rows", block("2-b", 4, log=log(*LISTED)), True, False, "exit status 4",
             [("", "error")]),
            ("a status corvan never returns", block("2-b", -1073741515, log=log(*LISTED, STARTED0, BURNT0)),
             True, True, "corvan ended abnormally (exit status -1073741515)",
             [("mt4099_pci_cr0", "flashed"), ("mt4099_pci_cr1", "error")]),
            ("killed by a signal", block("2-b", 137, log=log(*LISTED)), True, False,
             "corvan ended abnormally (exit status 137)", [("", "error")]),
            # Text before the first record counts for nothing.
            ("a log at the cap", block("2-b", 2, log=log(*LISTED, STARTED0, BURNT0).encode().rjust(
                protocol.MAX_LOG_BYTES, b"\n")), False, True, None,
             [("mt4099_pci_cr0", "flashed"), ("mt4099_pci_cr1", "no-image")]),
            ("a log one past the cap after a flash",
             block("2-b", 2, log=b"\n" * (protocol.MAX_LOG_BYTES + 1)), True, True, "larger than 4194304",
             [("", "error")]),
            ("a report at the cap", block("2-b", 1, report=cap_report, log=log(*LISTED)), False, False, None,
             [("mt4099_pci_cr0", "not-flashed")]),
            ("a report one past the cap", block("2-b", 1, report=cap_report + " ", log=log(*LISTED)), True, False,
             "larger than 1048576", [("mt4099_pci_cr0", "error"), ("mt4099_pci_cr1", "error")]),
            ("invalid base64", block("2-b", 0).replace("corvan-fleet: end", "corvan-fleet: log\n@@@@\ncorvan-fleet: end"),
             True, False, "the log sent is not valid base64", [("", "error")]),
            ("an earlier run's report is checked",
             block("1-a", 2, report='<!DOCTYPE r [<!ENTITY e "x">]><r/>', log=log(*LISTED, STARTED0, BURNT0))
             + block("2-b", 1, log=log(*LISTED)), True, True, "earlier run 1-a: report refused",
             [("mt4099_pci_cr0", "flashed"), ("mt4099_pci_cr1", "error")]),
            ("an error after the status", block("2-b", 2, log=log(*LISTED, STARTED0, BURNT0), fault="the report: gone"),
             True, True, "failed after corvan ended: the report: gone",
             [("mt4099_pci_cr0", "flashed"), ("mt4099_pci_cr1", "error")]),
        ]
        for name, stdout, failed, changed, says, rows in cases:
            with self.subTest(name):
                shutil.rmtree(self.results)
                got = self.judge(stdout)
                self.assertEqual((got["failed"], got["changed"], got["reboot_required"]), (failed, changed, changed),
                                 got["error"])
                if says:
                    self.assertIn(says, got["error"])
                else:
                    self.assertIsNone(got["error"])
                self.assertEqual([(a["adapter"], a["outcome"]) for a in got["adapters"]], rows)

    def test_rows_capped(self):
        names = ["[%d] mt4099_pci_cr%d\n\n" % (i + 1, i) for i in range(60)]
        got = self.judge(block("2-b", 1, log=log(LISTED[0], *names)))
        self.assertEqual(len(got["adapters"]), 50)

    def test_each_run_recorded_once(self):
        earlier = block("1-a", 2, log=log(*LISTED, STARTED0, BURNT0))
        # Judged, but the controller stops before the summary: not recorded.
        judgement.judge_runs(self.results, "upgrade", {"h": {"rc": 0, "stdout": earlier, "run_id": "1-a"}},
                             summarise=False)
        self.assertEqual(steps.dispatch("recorded", [os.path.join(self.results, ".records"), "h"]), [])
        # The next rollout gets it again and records it, with its reboot.
        got = self.judge(earlier + block("2-b", 1, log=log(*LISTED)))
        self.assertEqual((got["earlier_run"]["run"], got["changed"]), ("1-a", True))
        self.assertEqual(steps.dispatch("recorded", [os.path.join(self.results, ".records"), "h"]), ["1-a", "2-b"])
        # A copy of a recorded run changes nothing.
        got = self.judge(earlier + block("3-c", 1, log=log(*LISTED)), run_id="3-c")
        self.assertNotIn("earlier_run", got)
        self.assertFalse(got["changed"])

    def test_windows_blocks(self):
        # run_corvan.ps1 names no run to the controller: its last block is
        # this run's, unless this run was refused or found the server busy.
        earlier = block("1-a", 2, log=log(*LISTED, STARTED0, BURNT0))
        cases = [
            (earlier + block("2-b", 1, log=log(*LISTED)), "1-a", False, None),
            (earlier + "corvan-fleet: busy\n", "1-a", True, "busy"),
        ]
        for stdout, earlier_id, failed, says in cases:
            with self.subTest(stdout[-30:]):
                shutil.rmtree(self.results)
                got = self.judge(stdout, run_id=None)
                self.assertEqual((got["earlier_run"]["run"], got["failed"], got["changed"]), (earlier_id, failed, True))
                if says:
                    self.assertIn(says, got["error"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
