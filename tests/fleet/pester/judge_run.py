"""Judges what run_corvan.ps1 printed as the controller judges any server's
run: parse_run, then judge_run of corvan_fleet.py, the same calls the
controller makes for the output of run_corvan.sh.

    judge_run.py RESULTS_DIR HOST < PRINTED

Prints JSON: status, complete and the sizes of the files parse_run found,
and the outcome (outcome.json); judge_run writes the report and log it was
sent to RESULTS_DIR/HOST.
"""

import importlib.util
import json
import os
import sys

HELPER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..",
                      "fleet", "roles", "corvan", "files", "corvan_fleet.py")


def main(results_dir, host):
    spec = importlib.util.spec_from_file_location("corvan_fleet", HELPER)
    helper = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(helper)
    controller = helper.load()
    printed = sys.stdin.read()
    status, files, complete = controller.protocol.parse_run(printed)
    outcome = controller.judgement.judge_run(results_dir, "upgrade", host, {"rc": 0, "stdout": printed, "stderr": ""})
    json.dump({"status": status, "complete": complete,
               "files": {name: len(data) for name, data in files.items()},
               "outcome": outcome}, sys.stdout)


if __name__ == "__main__":
    main(*sys.argv[1:])
