"""The results folder: what each server's folder holds, the names of the
outcomes and reboots the results speak of, and how a file is written there."""

import os
import tempfile
import urllib.parse

REPORT_NAME = "report.xml"
LOG_NAME = "corvan.log"
OUTCOME_NAME = "outcome.json"
SUMMARY_CSV = "summary.csv"
SUMMARY_MD = "summary.md"
SUMMARY_HEADER = ["host", "adapter", "psid", "installed", "available", "action", "outcome", "reboot"]
IN_PROGRESS = "burn in progress or cut"
OUTCOMES = ["flashed", "flash-failed", IN_PROGRESS, "no-image", "not-flashed", "no-adapter", "busy", "error"]
# What the reboot column says of a server (empty: not rebooted).
REBOOTED, REBOOT_FAILED = "rebooted", "reboot-failed"
# Kept beside the summaries so that each batch adds its rows instead of
# reading every server's outcome again: the order servers were judged in and
# the byte offset where summary.md's counts begin.
SUMMARY_ORDER = ".summary-order"
SUMMARY_STATE = ".summary-state.json"
# Names in RESULTS_DIR that a host's folder must never take.
RESERVED_NAMES = {SUMMARY_CSV, SUMMARY_MD}


def host_folder(host):
    """The folder name of a host's results: percent-encoded, so that no
    inventory name can climb out of RESULTS_DIR, hide as a dot file, stand
    for "." or "..", or take the name of a summary; urllib.parse.unquote
    gives the host name back."""
    name = urllib.parse.quote(host, safe="-_.~")
    if name.startswith("."):
        name = "%2E" + name[1:]
    if name in RESERVED_NAMES:
        name = name.replace(".", "%2E")
    return name


def write_atomically(path, text):
    # A reader (or a second writer) never sees half a file.
    directory = os.path.dirname(path) or "."
    fd, temp = tempfile.mkstemp(dir=directory, prefix=".tmp-")
    with os.fdopen(fd, "w", encoding="utf-8", newline="") as f:
        f.write(text)
    os.chmod(temp, 0o644)
    os.replace(temp, path)


# The runs whose results the controller has recorded: in RECORDS_DIR
# (corvan_records_dir, which outlives the rollouts whatever folder their
# results go to), a file per server named as its results folder, one id a
# line. The next call tells the server, which then forgets them.
# The ids kept (and told to the server): far more than the runs a server
# can have waiting.
RECORDED_KEPT = 50


def records_folder(records_dir, results_dir):
    """RECORDS_DIR, or where the records go when none is given: a hidden
    folder of RESULTS_DIR, a name no host's folder takes."""
    return records_dir or os.path.join(results_dir, ".records")


def recorded_runs(records_dir, host):
    try:
        with open(os.path.join(records_dir, host_folder(host)), encoding="utf-8") as f:
            return [line.strip() for line in f if line.strip()]
    except FileNotFoundError:
        return []


def record_runs(records_dir, host, run_ids):
    """Adds RUN_IDS to the server's recorded runs (each once)."""
    known = recorded_runs(records_dir, host)
    new = [i for i in dict.fromkeys(run_ids) if i not in known]
    if new:
        os.makedirs(records_dir, exist_ok=True)
        write_atomically(os.path.join(records_dir, host_folder(host)),
                         "".join(i + "\n" for i in (known + new)[-RECORDED_KEPT:]))
