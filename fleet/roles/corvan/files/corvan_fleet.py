#!/usr/bin/env python3
"""The controller's side of a corvan rollout.

    corvan_fleet.py prepare RESULTS_DIR PACKAGE_DIR BUNDLE
        Starts a run: forgets the outcomes and summary of the previous run in
        RESULTS_DIR and writes BUNDLE, the shell script that carries
        PACKAGE_DIR to a POSIX server, runs corvan there and prints what the
        controller needs (run_corvan.sh is its head).
    corvan_fleet.py judge RESULTS_DIR MODE < RUNS
        Judges the servers of one batch. RUNS is a JSON object, in base64
        (Ansible would turn a JSON text it passes into a Python literal):
        host -> the result of its run task (rc, stdout, or unreachable and
        msg). Writes
        RESULTS_DIR/HOST/report.xml, corvan.log and outcome.json, rebuilds
        the summary and prints host -> outcome as JSON. MODE is "upgrade" or
        "check".
    corvan_fleet.py error RESULTS_DIR HOST MODE TEXT
        Records a server on which corvan could not run.
    corvan_fleet.py summary RESULTS_DIR
        Rebuilds summary.csv and summary.md from every outcome.json, e.g.
        after a run that an aborted play cut short.

Only the standard library: the controller's Python needs nothing installed.
"""

import base64
import csv
import fcntl
import io
import json
import os
import re
import sys
import tarfile
import tempfile
import xml.etree.ElementTree as ElementTree

REPORT_NAME = "report.xml"
LOG_NAME = "corvan.log"
OUTCOME_NAME = "outcome.json"
SUMMARY_CSV = "summary.csv"
SUMMARY_MD = "summary.md"
SUMMARY_HEADER = ["host", "adapter", "psid", "installed", "available", "action", "outcome"]
OUTCOMES = ["flashed", "flash-failed", "no-image", "not-flashed", "no-adapter", "error"]

# What each exit status means to a rollout. 4 (another run in progress) and
# anything unlisted fail the server: a rollout must not guess.
SUCCEEDING_STATUSES = {0, 1, 2, 3}
CHANGED_STATUS = 2

# A log record is "<tag> [<24-character local time>] <text>\n"; the text may
# hold line feeds of its own, so a record runs up to the next tag and time.
RECORD_START = re.compile(r"^(?:DEBUG LOG: |\[ERROR\]    ) \[[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9]\d \d\d:\d\d:\d\d \d{4}\] ",
                          re.MULTILINE)
BURN = re.compile(r"\ABurn of (.*) with (.*): flash tool status (-?\d+)\n?\Z")
ENUMERATED = re.compile(r"\A\[(\d+)\] (.*)\n?\Z", re.DOTALL)
CARD_INFO = re.compile(r"\AInfiniband card Info for(.*):\n?\Z", re.DOTALL)
CARD_QUERY_FAILED = re.compile(r"\AFW_Version  or PSID not found for this device(.*)\n?\Z", re.DOTALL)
PROPERTIES = re.compile(r"\A PSID        (.*) \n FW_Version  (.*)\n?\Z")
IMAGE_INFO = re.compile(r"\A\[\d+\] Firmware Binary having \Z")


# --- reading what corvan left -------------------------------------------------

def log_records(text):
    """The texts of the log's records, in order, each without the line feed
    that the log adds after it."""
    starts = [m for m in RECORD_START.finditer(text)]
    records = []
    for i, match in enumerate(starts):
        end = starts[i + 1].start() if i + 1 < len(starts) else len(text)
        record = text[match.end():end]
        records.append(record[:-1] if record.endswith("\n") else record)
    return records


def device_word(name):
    # corvan names an adapter in its tool commands (and so in its burn lines)
    # by the listing name trimmed of blanks.
    return name.strip(" \t")


def read_log(path):
    """Burns, adapters and image inventory as the log tells them."""
    try:
        with open(path, "rb") as f:
            text = f.read().decode("utf-8", errors="replace")
    except OSError:
        return None
    records = log_records(text)
    burns = []
    enumerated = []
    adapters = {}
    images = []
    for i, record in enumerate(records):
        following = records[i + 1] if i + 1 < len(records) else ""
        if m := BURN.match(record):
            burns.append({"adapter": m.group(1), "image": m.group(2), "status": int(m.group(3))})
        elif m := CARD_INFO.match(record):
            props = PROPERTIES.match(following)
            adapters[m.group(1)] = (props.group(1), props.group(2)) if props else ("", "")
        elif m := CARD_QUERY_FAILED.match(record):
            adapters.setdefault(m.group(1), ("", ""))
        elif IMAGE_INFO.match(record):
            if props := PROPERTIES.match(following):
                images.append((props.group(1), props.group(2)))
        elif (m := ENUMERATED.match(record)) and not images and not adapters:
            # "[n] name" lines of the adapter listing come before any
            # inventory; the image inventory's "[n] ..." lines come after.
            enumerated.append(m.group(2).rstrip("\n"))
    return {"burns": burns, "enumerated": enumerated, "adapters": adapters, "images": images}


def read_report(path):
    """One dict per device of a discovery report, or None without a
    readable report."""
    if not os.path.exists(path):
        return None
    try:
        root = ElementTree.parse(path).getroot()
    except (ElementTree.ParseError, OSError):
        return None
    devices = []
    for device in root.iter("device"):
        def value(parent, name):
            element = parent.find(name) if parent is not None else None
            return element.get("value", "") if element is not None else ""
        item = device.find("fw_item")
        devices.append({
            "adapter": value(device, "device_id"),
            "psid": value(item, "firmware_id"),
            "installed": value(item, "active_version"),
            "available": value(item, "version"),
            "action": value(item, "action"),
        })
    return devices


def adapters_from_log(log):
    """Rows for a run that wrote no report: adapters, PSIDs and installed
    versions from the inventory lines; the available version is the first
    image of the same PSID, corvan's own pairing rule; no action is known."""
    rows = []
    for name in log["enumerated"] or list(log["adapters"]):
        psid, installed = log["adapters"].get(name, ("", ""))
        available = ""
        if psid and installed:
            available = next((fw for image_psid, fw in log["images"] if image_psid == psid and fw), "")
        rows.append({"adapter": name, "psid": psid, "installed": installed, "available": available, "action": ""})
    return rows


def adapter_outcome(row, burns):
    mine = [b for b in burns if b["adapter"] == device_word(row["adapter"])]
    if mine:
        return "flashed" if mine[-1]["status"] == 0 else "flash-failed"
    if not row["available"]:
        return "no-image"
    return "not-flashed"


def judge(host, mode, status, error, host_dir):
    """The outcome of one server, as outcome.json holds it."""
    log = read_log(os.path.join(host_dir, LOG_NAME))
    burns = log["burns"] if log else []
    failed_burns = [b for b in burns if b["status"] != 0]
    ran = status is not None and error is None
    failing_status = not ran or status not in SUCCEEDING_STATUSES
    outcome = {
        "host": host,
        "mode": mode,
        "exit_status": status,
        "changed": ran and status == CHANGED_STATUS,
        "reboot_required": ran and status == CHANGED_STATUS,
        "failed": failing_status or bool(failed_burns),
        "error": error,
        "burns": burns,
    }
    if failing_status:
        if outcome["error"] is None:
            outcome["error"] = ("corvan ended with exit status %s" % status if status is not None
                                else "corvan could not run")
        rows = [{"adapter": "", "psid": "", "installed": "", "available": "", "action": "", "outcome": "error"}]
    else:
        devices = read_report(os.path.join(host_dir, REPORT_NAME))
        outcome["source"] = "report" if devices is not None else "log"
        if devices is None:
            devices = adapters_from_log(log) if log else []
        rows = [dict(d, outcome=adapter_outcome(d, burns)) for d in devices]
        if not rows:
            rows = [{"adapter": "", "psid": "", "installed": "", "available": "", "action": "", "outcome": "no-adapter"}]
    outcome["adapters"] = rows
    return outcome


# --- writing ------------------------------------------------------------------

def write_atomically(path, text):
    # A reader (or a second writer) never sees half a file.
    directory = os.path.dirname(path) or "."
    fd, temp = tempfile.mkstemp(dir=directory, prefix=".tmp-")
    with os.fdopen(fd, "w", encoding="utf-8", newline="") as f:
        f.write(text)
    os.chmod(temp, 0o644)
    os.replace(temp, path)


def outcome_files(results_dir):
    try:
        names = sorted(os.listdir(results_dir))
    except FileNotFoundError:
        return []
    paths = [os.path.join(results_dir, n, OUTCOME_NAME) for n in names]
    return [p for p in paths if os.path.isfile(p)]


def markdown_cell(text):
    return str(text).replace("\\", "\\\\").replace("|", "\\|").replace("\n", " ")


def write_summary(results_dir):
    outcomes = []
    for path in outcome_files(results_dir):
        with open(path, encoding="utf-8") as f:
            outcomes.append(json.load(f))
    rows = [[o["host"]] + [a[k] for k in SUMMARY_HEADER[1:]] for o in outcomes for a in o["adapters"]]

    out = io.StringIO()
    writer = csv.writer(out, lineterminator="\n")
    writer.writerow(SUMMARY_HEADER)
    writer.writerows(rows)
    write_atomically(os.path.join(results_dir, SUMMARY_CSV), out.getvalue())

    counts = {name: 0 for name in OUTCOMES}
    for row in rows:
        counts[row[-1]] = counts.get(row[-1], 0) + 1
    servers = len(outcomes)
    lines = ["# corvan fleet summary", "",
             "%d server(s): %d changed, %d failed, %d need a reboot." % (
                 servers, sum(o["changed"] for o in outcomes), sum(o["failed"] for o in outcomes),
                 sum(o["reboot_required"] for o in outcomes)),
             "", "| outcome | rows |", "|---|---:|"]
    lines += ["| %s | %d |" % (name, count) for name, count in counts.items()]
    lines += ["", "| " + " | ".join(SUMMARY_HEADER) + " |", "|" + "---|" * len(SUMMARY_HEADER)]
    lines += ["| " + " | ".join(markdown_cell(c) for c in row) + " |" for row in rows]
    write_atomically(os.path.join(results_dir, SUMMARY_MD), "\n".join(lines) + "\n")


def rebuild_summary(results_dir):
    # Servers of one batch finish side by side; the lock makes the last
    # writer the one that has seen every outcome written before it.
    os.makedirs(results_dir, exist_ok=True)
    with open(os.path.join(results_dir, ".summary.lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        write_summary(results_dir)


def clear_results(results_dir):
    os.makedirs(results_dir, exist_ok=True)
    for name in (SUMMARY_CSV, SUMMARY_MD):
        if os.path.exists(os.path.join(results_dir, name)):
            os.remove(os.path.join(results_dir, name))
    # A server the run does not reach must not show last run's findings.
    for entry in os.listdir(results_dir):
        for name in (OUTCOME_NAME, REPORT_NAME, LOG_NAME):
            path = os.path.join(results_dir, entry, name)
            if os.path.isfile(path):
                os.remove(path)


def write_bundle(package_dir, bundle):
    """run_corvan.sh with a tar archive of the package's files behind it."""
    if not os.path.isdir(package_dir):
        raise SystemExit("corvan_fleet: the package folder %s does not exist" % package_dir)
    with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "run_corvan.sh"), "rb") as f:
        head = f.read()
    head = head.replace(b"@PAYLOAD_LINE@", str(head.count(b"\n") + 1).encode())

    def normalise(info):
        info.uid = info.gid = 0
        info.uname = info.gname = ""
        return info
    os.makedirs(os.path.dirname(bundle), exist_ok=True)
    temp = bundle + ".tmp"
    with open(temp, "wb") as out:
        out.write(head)
        with tarfile.open(fileobj=out, mode="w", format=tarfile.GNU_FORMAT) as tar:
            for name in sorted(os.listdir(package_dir)):
                path = os.path.join(package_dir, name)
                if os.path.isfile(path):
                    tar.add(path, arcname=name, recursive=False, filter=normalise)
    os.chmod(temp, 0o755)
    os.replace(temp, bundle)


def parse_run(stdout):
    """Exit status, report and log from what the run task printed: a
    "corvan-fleet: status N" line, then "corvan-fleet: report" and
    "corvan-fleet: log" each followed by the file in base64, then
    "corvan-fleet: end"."""
    status, files, current = None, {}, None
    complete = False
    for line in stdout.splitlines():
        line = line.strip()
        if line.startswith("corvan-fleet: status "):
            word = line.split()[-1]
            status = int(word) if re.fullmatch(r"-?\d+", word) else None
        elif line in ("corvan-fleet: report", "corvan-fleet: log"):
            current = line.split()[-1]
            files[current] = []
        elif line == "corvan-fleet: end":
            complete = True
            current = None
        elif current is not None:
            files[current].append(line)
    decoded = {name: base64.b64decode("".join(lines)) for name, lines in files.items()}
    return status, decoded, complete


def judge_runs(results_dir, mode, runs):
    verdicts = {}
    for host, run in sorted(runs.items()):
        host_dir = os.path.join(results_dir, host)
        os.makedirs(host_dir, exist_ok=True)
        status, error = None, None
        if run.get("unreachable"):
            error = "unreachable: %s" % run.get("msg", "")
        elif run.get("rc") is None or run.get("skipped"):
            error = run.get("msg") or "corvan did not run"
        else:
            status, files, complete = parse_run(run.get("stdout", ""))
            if not complete:
                error = "the run ended early: %s" % (run.get("stderr", "") or run.get("msg", "")).strip()
                status = None
            for name, kind in ((REPORT_NAME, "report"), (LOG_NAME, "log")):
                if kind in files:
                    with open(os.path.join(host_dir, name), "wb") as f:
                        f.write(files[kind])
        outcome = judge(host, mode, status, error, host_dir)
        write_atomically(os.path.join(host_dir, OUTCOME_NAME), json.dumps(outcome, indent=2) + "\n")
        verdicts[host] = outcome
    rebuild_summary(results_dir)
    return verdicts


def main(argv):
    if len(argv) == 5 and argv[1] == "prepare":
        clear_results(argv[2])
        write_bundle(argv[3], argv[4])
        return 0
    if len(argv) == 4 and argv[1] == "judge":
        verdicts = judge_runs(argv[2], argv[3], json.loads(base64.b64decode(sys.stdin.read())))
        print(json.dumps(verdicts))
        return 0
    if len(argv) == 6 and argv[1] == "error":
        results_dir, host, mode, text = argv[2:]
        host_dir = os.path.join(results_dir, host)
        os.makedirs(host_dir, exist_ok=True)
        outcome = judge(host, mode, None, text or "corvan could not run", host_dir)
        write_atomically(os.path.join(host_dir, OUTCOME_NAME), json.dumps(outcome, indent=2) + "\n")
        rebuild_summary(results_dir)
        print(json.dumps(outcome))
        return 0
    if len(argv) == 3 and argv[1] == "summary":
        rebuild_summary(argv[2])
        return 0
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
