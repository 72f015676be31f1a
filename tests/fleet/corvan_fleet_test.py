"""The controller helper on its own, for what the simulated fleet cannot
show: a Windows server's output, a run cut short, an adapter whose query
failed, logs written on another day."""

import base64
import importlib.util
import json
import os
import shutil
import tempfile
import unittest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
spec = importlib.util.spec_from_file_location(
    "corvan_fleet", os.path.join(REPO, "fleet", "roles", "corvan", "files", "corvan_fleet.py"))
corvan_fleet = importlib.util.module_from_spec(spec)
spec.loader.exec_module(corvan_fleet)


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
                self.assertEqual(corvan_fleet.parse_run(stdout), (status, files, complete))


class JudgeTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.dir)

    def judge(self, status, log_text, mode="upgrade", error=None):
        with open(os.path.join(self.dir, "corvan.log"), "w") as f:
            f.write(log_text)
        return corvan_fleet.judge("h", mode, status, error, self.dir)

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
        for status, error in [(4, None), (-9, None), (None, "unreachable: refused")]:
            with self.subTest(status=status):
                got = self.judge(status, log("Burn of mt4099_pci_cr0 with fw-a.bin: flash tool status 0\n"),
                                 error=error)
                self.assertTrue(got["failed"])
                self.assertFalse(got["changed"])
                self.assertEqual([a["outcome"] for a in got["adapters"]], ["error"])
                self.assertTrue(got["error"])


class SummaryTest(unittest.TestCase):
    def test_markdown_cells_are_escaped(self):
        results = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, results)
        os.makedirs(os.path.join(results, "h"))
        with open(os.path.join(results, "h", "outcome.json"), "w") as f:
            json.dump({"host": "h", "changed": False, "failed": False, "reboot_required": False,
                       "adapters": [{"adapter": "a|b", "psid": "", "installed": "", "available": "",
                                     "action": "", "outcome": "no-image"}]}, f)
        corvan_fleet.rebuild_summary(results)
        with open(os.path.join(results, "summary.md")) as f:
            self.assertIn("| h | a\\|b |  |  |  |  | no-image |", f.read())
        with open(os.path.join(results, "summary.csv")) as f:
            self.assertEqual(f.read(), "host,adapter,psid,installed,available,action,outcome\nh,a|b,,,,,no-image\n")


if __name__ == "__main__":
    unittest.main(verbosity=2)
