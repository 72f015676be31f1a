#!/usr/bin/env python3
"""The controller's side of a corvan rollout.

    corvan_fleet.py prepare RESULTS_DIR PACKAGE_DIR BUNDLE PROGRAM... < SETTINGS
        Starts a run: checks every server's settings (SETTINGS: host ->
        the role's variables set for it, JSON in base64) against the role's
        meta/argument_specs.yml, checks that PACKAGE_DIR holds every PROGRAM
        (corvan, corvan.exe: what the fleet's platforms need), forgets the outcomes
        and summary of the previous run in RESULTS_DIR and writes BUNDLE, the
        shell script that carries PACKAGE_DIR to a POSIX server, runs corvan
        there and prints what the controller needs (run_corvan.sh is its
        head). Ends with status 1 and a message when an input is unusable.
    corvan_fleet.py judge RESULTS_DIR MODE < RUNS
        Judges the servers of one batch. RUNS is a JSON object, in base64
        (Ansible would turn a JSON text it passes into a Python literal):
        host -> the result of its run task (rc, stdout, or unreachable and
        msg). Writes
        RESULTS_DIR/HOST/report.xml, corvan.log and outcome.json, adds to
        the summaries and prints host -> {"failed", "error", "changed"} as
        JSON. MODE is "upgrade" or "check".
    corvan_fleet.py record RESULTS_DIR MODE < REBOOTS
        After a batch's reboots (the role's judgement leaves the summaries
        to this step): REBOOTS, JSON in base64, host -> {"rebooted",
        "succeeded", "msg"} for every server of the batch. Records them in
        each outcome.json, fails a server whose reboot failed, adds the
        batch's rows to the summaries, prints the verdicts.
    corvan_fleet.py summary RESULTS_DIR
        Rebuilds summary.csv and summary.md from every outcome.json, e.g.
        after a run that an aborted play cut short.

Only the standard library, and Ansible's own argument checks: the
controller's Python needs nothing installed.
"""

import base64
import csv
import fcntl
import io
import json
import os
import re
import subprocess
import sys
import tarfile
import tempfile
import urllib.parse
import xml.etree.ElementTree as ElementTree
import xml.parsers.expat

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

# corvan writes at most 50 devices; a report far past that is not corvan's.
MAX_REPORT_BYTES = 1024 * 1024
MAX_DEVICES = 50
# The largest log a server sends (action_plugins/corvan_run.py); a larger
# one is refused.
MAX_LOG_BYTES = 4 * 1024 * 1024
# corvan did not run: the log there is another run's (4: another run holds
# the lock; 126, 127: no program).
NOT_RUN_STATUSES = {4, 126, 127}

# What each exit status means to a rollout. 4 (another run in progress) and
# anything unlisted fail the server: a rollout must not guess.
SUCCEEDING_STATUSES = {0, 1, 2, 3}
CHANGED_STATUS = 2

# A log record is "<tag> [<24-character local time>] <text>\n"; the text may
# hold line feeds of its own, so a record runs up to the next tag and time.
RECORD_START = re.compile(r"^(?:DEBUG LOG: |\[ERROR\]    ) \[[A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9]\d \d\d:\d\d:\d\d \d{4}\] ",
                          re.MULTILINE)
BURN = re.compile(r"\ABurn of (.*) with (.*): flash tool status (-?\d+)\n?\Z")
BURN_STARTED = re.compile(r"\ABurn of (.*) with (.*) started\n?\Z")
ENUMERATED = re.compile(r"\A\[(\d+)\] (.*)\n?\Z", re.DOTALL)
CARD_INFO = re.compile(r"\AInfiniband card Info for(.*):\n?\Z", re.DOTALL)
CARD_QUERY_FAILED = re.compile(r"\AFW_Version  or PSID not found for this device(.*)\n?\Z", re.DOTALL)
PROPERTIES = re.compile(r"\A PSID        (.*) \n FW_Version  (.*)\n?\Z")
IMAGE_INFO = re.compile(r"\A\[\d+\] Firmware Binary having \Z")
# A status listing or query past its time limit: its output was cut, so what
# the run says about the adapters cannot be trusted. A tool stopped because it
# lingered after its output ("... lingered N s after its output and was
# stopped") gave its whole answer, and does not match.
STOPPED = re.compile(r"\A(.*) did not end within (\d+) s and was stopped\n?\Z", re.DOTALL)


# --- names -------------------------------------------------------------------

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
    """Burns, adapters, image inventory and stopped tool runs as the log
    tells them; None without a log file."""
    try:
        with open(path, "rb") as f:
            text = f.read().decode("utf-8", errors="replace")
    except OSError:
        return None
    records = log_records(text)
    burns = []
    started = []
    enumerated = []
    adapters = {}
    images = []
    stopped = []
    for i, record in enumerate(records):
        following = records[i + 1] if i + 1 < len(records) else ""
        if m := BURN.match(record):
            burns.append({"adapter": m.group(1), "image": m.group(2), "status": int(m.group(3))})
        elif m := BURN_STARTED.match(record):
            started.append({"adapter": m.group(1), "image": m.group(2), "status": None})
        elif m := STOPPED.match(record):
            stopped.append(record.rstrip("\n"))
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
    # A burn that started and never logged its end: still running when the
    # log was read, or cut (the run killed, the power lost).
    ended = [(b["adapter"], b["image"]) for b in burns]
    for burn in started:
        if (burn["adapter"], burn["image"]) in ended:
            ended.remove((burn["adapter"], burn["image"]))
        else:
            burns.append(burn)
    return {"burns": burns, "enumerated": enumerated, "adapters": adapters, "images": images,
            "stopped": stopped}


class RefusedReport(Exception):
    pass


def refuse_declarations(data):
    # ElementTree expands internal entities; a document type declaration
    # (where entities are declared) has no place in corvan's report. expat
    # sees one whatever the encoding, which a byte search would not.
    def refuse(*_):
        raise RefusedReport("the report holds a document type declaration")
    parser = xml.parsers.expat.ParserCreate()
    parser.StartDoctypeDeclHandler = refuse
    parser.EntityDeclHandler = refuse
    try:
        parser.Parse(data, True)
    except xml.parsers.expat.ExpatError as e:
        raise RefusedReport("the report is not well-formed XML: %s" % e) from None


def read_report(path):
    """One dict per device of a discovery report, or None without a report.
    Raises RefusedReport for a report that is not corvan's to read."""
    try:
        with open(path, "rb") as f:
            data = f.read(MAX_REPORT_BYTES + 1)
    except FileNotFoundError:
        return None
    except OSError as e:
        raise RefusedReport("the report cannot be read: %s" % e.strerror) from None
    if len(data) > MAX_REPORT_BYTES:
        raise RefusedReport("the report is larger than %d bytes" % MAX_REPORT_BYTES)
    refuse_declarations(data)
    root = ElementTree.fromstring(data)
    devices = []
    for index, device in enumerate(root.iter("device")):
        if index == MAX_DEVICES:
            raise RefusedReport("the report lists more than %d devices" % MAX_DEVICES)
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
        if mine[-1]["status"] is None:
            return IN_PROGRESS
        return "flashed" if mine[-1]["status"] == 0 else "flash-failed"
    if not row["available"]:
        return "no-image"
    return "not-flashed"


ERROR_ROW = {"adapter": "", "psid": "", "installed": "", "available": "", "action": "", "outcome": "error"}
# Facts of the log's burn lines, kept whatever else went wrong.
BURN_OUTCOMES = ("flashed", "flash-failed", IN_PROGRESS)


def judge(host, mode, status, error, host_dir, report_error=None, earlier=None, busy=False):
    """The outcome of one server, as outcome.json holds it. REPORT_ERROR
    says why a report the server had was not sent; EARLIER is what an
    earlier run whose results never reached the controller left (its exit
    status and burns), recorded before this run's findings; BUSY says that a
    run in progress was found and nothing was touched."""
    log = read_log(os.path.join(host_dir, LOG_NAME))
    if status is None or status in NOT_RUN_STATUSES:
        # corvan did not run, or the log there is another run's.
        log = None
    burns = (earlier["burns"] if earlier else []) + (log["burns"] if log else [])
    failed_burns = [b for b in burns if b["status"] != 0]
    ran = status is not None and error is None
    failing_status = not ran or status not in SUCCEEDING_STATUSES
    if not failing_status:
        # A run that looked at the adapters through a cut listing or query,
        # or that kept no log, says nothing trustworthy about them.
        if log is None:
            error = "corvan ran (exit status %d) but its log could not be opened" % status
        elif log["stopped"]:
            error = "; ".join(log["stopped"])
        elif status == CHANGED_STATUS and not any(b["status"] == 0 for b in log["burns"]):
            # Status 2 says a burn succeeded: a log that records none was not
            # all written (a full disk), and what it says of the adapters is
            # as incomplete.
            error = "corvan ended with exit status 2 but its log records no successful burn: the log is incomplete"
    # A burn that succeeded changed the adapter whatever happened after it,
    # and only a reboot loads the new firmware.
    flashed = any(b["status"] == 0 for b in burns)
    outcome = {
        "host": host,
        "mode": mode,
        "exit_status": status,
        "changed": flashed or (ran and status == CHANGED_STATUS),
        "reboot_required": flashed or (ran and status == CHANGED_STATUS),
        "failed": failing_status or bool(failed_burns) or error is not None,
        "error": error,
        "burns": burns,
    }
    if busy:
        outcome["busy"] = True
    if earlier:
        outcome["earlier_run"] = earlier
    if failing_status and outcome["error"] is None:
        outcome["error"] = ("corvan ended with exit status %s" % status if status is not None
                            else "corvan could not run")
    try:
        if report_error:
            raise RefusedReport(report_error)
        devices = read_report(os.path.join(host_dir, REPORT_NAME)) if status not in NOT_RUN_STATUSES else None
    except (RefusedReport, ElementTree.ParseError) as e:
        devices = None
        outcome["failed"] = True
        outcome["error"] = "; ".join(filter(None, [outcome["error"], "report refused: %s" % e]))
    if not failing_status:
        outcome["source"] = "report" if devices is not None else "log"
    if devices is None:
        devices = adapters_from_log(log) if log else []
    if failing_status and not burns:
        devices = []
    rows = [dict(d, outcome=adapter_outcome(d, burns)) for d in devices]
    # Burns of adapters the rows do not show (an earlier run's, a run cut
    # before its listing was logged) get rows of their own.
    shown = {device_word(r["adapter"]) for r in rows}
    for burn in burns:
        if burn["adapter"] not in shown:
            shown.add(burn["adapter"])
            row = dict(ERROR_ROW, adapter=burn["adapter"])
            rows.append(dict(row, outcome=adapter_outcome(row, burns)))
    if outcome["error"] is not None:
        # Burns are facts the log records; every other label would be a
        # guess from cut output.
        for row in rows:
            if row["outcome"] not in BURN_OUTCOMES:
                row["outcome"] = "error"
    if not rows:
        label = "busy" if busy else "error" if outcome["error"] else "no-adapter"
        rows = [dict(ERROR_ROW, outcome=label)]
    outcome["adapters"] = rows[:MAX_DEVICES]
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


LINE_BREAKS = re.compile(r"\r\n|[\n\r\v\f\x1c\x1d\x1e\x85\u2028\u2029]")


# Control characters (a terminal's escape sequences above all) and the
# marks that turn text around: what a reader of the summaries would see is
# not what the server said.
CONTROLS = re.compile(r"[\x00-\x08\x0b-\x1f\x7f-\x9f\u202a-\u202e\u2066-\u2069]")
MARKDOWN_CONTROLS = re.compile(r"[\x00-\x1f\x7f-\x9f\u202a-\u202e\u2066-\u2069]")
# One pass, so that no escape added is escaped again. Brackets and ! make
# links and images, < and > HTML.
MARKDOWN_SPECIAL = re.compile(r"([\\|\[\]<>!])")


def csv_cell(text):
    # A spreadsheet evaluates a cell that starts like a formula; the
    # apostrophe makes it text. A line break would split the row for
    # readers that do not honour quotes. A tab is data in a CSV cell.
    text = str(text)
    if text[:1] in ("=", "+", "-", "@", "\t", "\r"):
        text = "'" + text
    return CONTROLS.sub("\ufffd", LINE_BREAKS.sub(" ", text))


def markdown_cell(text):
    text = MARKDOWN_CONTROLS.sub("\ufffd", LINE_BREAKS.sub(" ", str(text)))
    return MARKDOWN_SPECIAL.sub(r"\\\1", text)


def reboot_cell(outcome):
    reboot = outcome.get("reboot") or {}
    if not reboot.get("rebooted"):
        return ""
    return REBOOTED if reboot.get("succeeded") else REBOOT_FAILED


def summary_rows(outcome):
    return [[outcome["host"]] + [a.get(k, "") for k in SUMMARY_HEADER[1:-1]] + [reboot_cell(outcome)]
            for a in outcome["adapters"][:MAX_DEVICES]]


def csv_lines(rows):
    out = io.StringIO()
    csv.writer(out, lineterminator="\n").writerows([[csv_cell(c) for c in row] for row in rows])
    return out.getvalue()


def markdown_lines(rows):
    return "".join("| " + " | ".join(markdown_cell(c) for c in row) + " |\n" for row in rows)


def empty_state():
    return {"servers": 0, "changed": 0, "failed": 0, "reboot_required": 0, REBOOTED: 0, REBOOT_FAILED: 0,
            "counts": {name: 0 for name in OUTCOMES}, "table_end": 0}


def markdown_counts(state):
    lines = ["", "%d server(s): %d changed, %d failed, %d need a reboot. %d rebooted, %d reboot(s) failed." % (
        state["servers"], state["changed"], state["failed"], state["reboot_required"],
        state.get(REBOOTED, 0), state.get(REBOOT_FAILED, 0)),
        "", "| outcome | rows |", "|---|---:|"]
    lines += ["| %s | %d |" % (name, count) for name, count in state["counts"].items()]
    return "\n".join(lines) + "\n"


def count(state, outcome):
    state["servers"] += 1
    for key in ("changed", "failed", "reboot_required"):
        state[key] += bool(outcome[key])
    if reboot_cell(outcome):
        state[reboot_cell(outcome)] = state.get(reboot_cell(outcome), 0) + 1
    for row in outcome["adapters"]:
        state["counts"][row["outcome"]] = state["counts"].get(row["outcome"], 0) + 1


def start_summary(results_dir):
    """Empty summaries: the header of each, no server yet."""
    write_atomically(os.path.join(results_dir, SUMMARY_CSV), ",".join(SUMMARY_HEADER) + "\n")
    head = ("# corvan fleet summary\n\n| " + " | ".join(SUMMARY_HEADER) + " |\n|"
            + "---|" * len(SUMMARY_HEADER) + "\n")
    state = empty_state()
    state["table_end"] = len(head.encode("utf-8"))
    write_atomically(os.path.join(results_dir, SUMMARY_MD), head + markdown_counts(state))
    write_atomically(os.path.join(results_dir, SUMMARY_STATE), json.dumps(state) + "\n")
    write_atomically(os.path.join(results_dir, SUMMARY_ORDER), "")


def add_to_summary(results_dir, outcomes):
    """Appends the rows of OUTCOMES: the work of a batch grows with the
    batch, not with the servers judged before it."""
    if not os.path.isfile(os.path.join(results_dir, SUMMARY_STATE)):
        # A judgement without prepare before it: summaries of its own.
        start_summary(results_dir)
    with open(os.path.join(results_dir, SUMMARY_STATE), encoding="utf-8") as f:
        state = json.load(f)
    rows = [row for o in outcomes for row in summary_rows(o)]
    for o in outcomes:
        count(state, o)
    with open(os.path.join(results_dir, SUMMARY_CSV), "a", encoding="utf-8", newline="") as f:
        f.write(csv_lines(rows))
    with open(os.path.join(results_dir, SUMMARY_MD), "r+b") as f:
        f.seek(state["table_end"])
        f.truncate()
        table = markdown_lines(rows).encode("utf-8")
        f.write(table)
        state["table_end"] += len(table)
        f.write(markdown_counts(state).encode("utf-8"))
    with open(os.path.join(results_dir, SUMMARY_ORDER), "a", encoding="utf-8") as f:
        f.write("".join(host_folder(o["host"]) + "\n" for o in outcomes))
    write_atomically(os.path.join(results_dir, SUMMARY_STATE), json.dumps(state) + "\n")


def summary_lock(results_dir):
    os.makedirs(results_dir, exist_ok=True)
    lock = open(os.path.join(results_dir, ".summary.lock"), "w")
    fcntl.flock(lock, fcntl.LOCK_EX)
    return lock


def rebuild_summary(results_dir):
    """Summaries from every outcome.json, in the order the servers were
    judged, e.g. after a run that an aborted play cut short."""
    with summary_lock(results_dir):
        try:
            with open(os.path.join(results_dir, SUMMARY_ORDER), encoding="utf-8") as f:
                order = [line.rstrip("\n") for line in f if line.strip()]
        except FileNotFoundError:
            order = []
        folders = [n for n in sorted(os.listdir(results_dir))
                   if os.path.isfile(os.path.join(results_dir, n, OUTCOME_NAME))]
        ordered = list(dict.fromkeys([n for n in order if n in folders] + folders))
        outcomes = []
        for name in ordered:
            with open(os.path.join(results_dir, name, OUTCOME_NAME), encoding="utf-8") as f:
                outcomes.append(json.load(f))
        start_summary(results_dir)
        add_to_summary(results_dir, outcomes)


def clear_results(results_dir):
    os.makedirs(results_dir, exist_ok=True)
    # A server the run does not reach must not show last run's findings.
    for entry in os.listdir(results_dir):
        for name in (OUTCOME_NAME, REPORT_NAME, LOG_NAME):
            path = os.path.join(results_dir, entry, name)
            if os.path.isfile(path) and not os.path.islink(path):
                os.remove(path)
    with summary_lock(results_dir):
        start_summary(results_dir)


class Refused(Exception):
    pass


def check_package(package_dir, programs):
    if not package_dir or not os.path.isabs(package_dir):
        # realpath('') is the working folder: whatever lies there would be
        # copied to every server.
        raise Refused("corvan_package_dir must name the package folder (an absolute path here, got %r)"
                      % package_dir)
    if not os.path.isdir(package_dir):
        raise Refused("the package folder %s does not exist" % package_dir)
    for program in programs:
        if not os.path.isfile(os.path.join(package_dir, program)):
            raise Refused("the package folder %s holds no %s" % (package_dir, program))


def check_settings(settings):
    """Checks each server's settings as the role's meta/argument_specs.yml
    says, all servers in one process: a validation task per server would
    cost the controller a worker each."""
    # Ansible's own, so the check is the one the role's entry points make.
    import yaml
    from ansible.module_utils.common.arg_spec import ArgumentSpecValidator
    spec_path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "meta", "argument_specs.yml")
    with open(spec_path, encoding="utf-8") as f:
        options = yaml.safe_load(f)["argument_specs"]["prepare"]["options"]
    options = {name: dict(option, required=False) for name, option in options.items()}
    validator = ArgumentSpecValidator(options)
    faults = []
    for host, given in settings.items():
        result = validator.validate(given, validate_role_argument_spec=True)
        faults += ["%s: %s" % (host, message) for message in result.error_messages]
    if faults:
        raise Refused("settings that cannot be used:\n  " + "\n  ".join(faults))


def stripped_copy(path, temp_dir):
    """A copy of the program without symbols, or the program itself where
    strip cannot handle it (another architecture, no binutils)."""
    target = os.path.join(temp_dir, os.path.basename(path))
    try:
        done = subprocess.run(["strip", "--strip-unneeded", "-o", target, path],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    except OSError:
        return path
    return target if done.returncode == 0 else path


def write_bundle(package_dir, bundle):
    """A tar archive of the package's files, which the run task sends to
    each POSIX server on the standard input of files/run_corvan.sh; corvan
    goes in stripped."""
    def normalise(info):
        info.uid = info.gid = 0
        info.uname = info.gname = ""
        return info
    os.makedirs(os.path.dirname(bundle), exist_ok=True)
    temp = bundle + ".tmp"
    with tempfile.TemporaryDirectory() as scratch, open(temp, "wb") as out:
        with tarfile.open(fileobj=out, mode="w", format=tarfile.GNU_FORMAT) as tar:
            for name in sorted(os.listdir(package_dir)):
                path = os.path.join(package_dir, name)
                if os.path.isfile(path):
                    source = stripped_copy(path, scratch) if name == "corvan" else path
                    tar.add(source, arcname=name, recursive=False, filter=normalise)
    os.chmod(temp, 0o600)
    os.replace(temp, bundle)


def parse_runs(stdout):
    """What the run task printed: "corvan-fleet: error REASON" (nothing
    could be done), "corvan-fleet: busy", and for each run whose results
    came (an earlier one first, then this one) "corvan-fleet: run ID" (none
    from Windows servers), "status N" (or "running" or "cut"), "report" and
    "log" each followed by the file in base64, "end". Returns the error, the
    busy flag and the runs: dicts of id, status, state ("ended", "running",
    "cut"), files and whether the block was complete."""
    error, busy, runs, current = None, False, [], None

    def block(run_id):
        runs.append({"id": run_id, "status": None, "state": "ended", "files": {}, "complete": False})
        return runs[-1]
    for line in stdout.splitlines():
        line = line.strip()
        if not line.startswith("corvan-fleet: "):
            if current is not None and runs:
                runs[-1]["files"][current].append(line)
            continue
        word = line[len("corvan-fleet: "):]
        if word.startswith("error "):
            error = word[len("error "):]
        elif word == "busy":
            busy = True
        elif word.startswith("run "):
            block(word[len("run "):])
            current = None
        else:
            run = runs[-1] if runs and not runs[-1]["complete"] else block(None)
            if word.startswith("status "):
                status = word.split()[-1]
                run["status"] = int(status) if re.fullmatch(r"-?\d+", status) else None
            elif word in ("running", "cut"):
                run["state"] = word
                run["complete"] = word == "cut" and run["complete"]
            elif word in ("report", "log", "report-too-large", "log-too-large"):
                current = word
                run["files"][current] = []
            elif word == "end":
                run["complete"] = True
                current = None
    for run in runs:
        run["files"] = {name: base64.b64decode("".join(lines)) for name, lines in run["files"].items()}
    return error, busy, runs


def parse_run(stdout):
    """Exit status, report and log of the last run in what the run task
    printed, and whether its block was complete."""
    _, _, runs = parse_runs(stdout)
    if not runs:
        return None, {}, False
    return runs[-1]["status"], runs[-1]["files"], runs[-1]["complete"]


def write_files(host_dir, files, report_name, log_name):
    """The report and the log a run sent; returns why the report or the log
    was refused, if one was."""
    refused = []
    if "report-too-large" in files:
        refused.append("the report is larger than %d bytes" % MAX_REPORT_BYTES)
    if "log-too-large" in files or len(files.get("log", b"")) > MAX_LOG_BYTES:
        refused.append("the log is larger than %d bytes" % MAX_LOG_BYTES)
        files = {k: v for k, v in files.items() if k != "log"}
    for name, kind in ((report_name, "report"), (log_name, "log")):
        if kind in files:
            with open(os.path.join(host_dir, name), "wb") as f:
                f.write(files[kind])
    return refused


EARLIER_REPORT = "earlier-report.xml"
EARLIER_LOG = "earlier-corvan.log"


def earlier_run(host_dir, run):
    """What an earlier run, whose results reach the controller only now,
    left: its exit status and its burns."""
    refused = write_files(host_dir, run["files"], EARLIER_REPORT, EARLIER_LOG)
    log = read_log(os.path.join(host_dir, EARLIER_LOG)) if run["status"] not in NOT_RUN_STATUSES else None
    return {"run": run["id"], "exit_status": run["status"], "cut": run["state"] == "cut",
            "burns": log["burns"] if log else [], "refused": "; ".join(refused) or None}


def judge_run(results_dir, mode, host, run):
    host_dir = os.path.join(results_dir, host_folder(host))
    os.makedirs(host_dir, exist_ok=True)
    for name in (REPORT_NAME, LOG_NAME, EARLIER_REPORT, EARLIER_LOG):
        if os.path.lexists(os.path.join(host_dir, name)):
            os.remove(os.path.join(host_dir, name))
    status, error, report_error, earlier, busy = None, None, None, None, False
    if run.get("unreachable"):
        error = "unreachable: %s" % run.get("msg", "")
    elif run.get("rc") is None or run.get("skipped"):
        error = run.get("msg") or "corvan did not run"
    else:
        refusal, busy, runs = parse_runs(run.get("stdout", ""))
        run_id = run.get("run_id")
        mine = [r for r in runs if r["id"] == run_id]
        others = [r for r in runs if r["id"] != run_id]
        if run_id is None:
            mine, others = runs[-1:], []
        if others:
            earlier = earlier_run(host_dir, others[-1])
        this = mine[-1] if mine else None
        if refusal is not None:
            error = refusal
        elif busy:
            error = "busy: a corvan run is in progress on the server; nothing there was touched"
        elif this is None or (not this["complete"] and this["state"] == "ended"):
            error = "the run ended early: %s" % (run.get("stderr", "") or run.get("msg", "")).strip()
        elif this["state"] == "running":
            error = ("corvan was still running when the run's time limit (corvan_posix_timeout) ran out; "
                     "the next rollout collects its results")
        elif this["state"] == "cut":
            error = "corvan's run ended without an exit status (cut)"
        if this is not None:
            refused = write_files(host_dir, this["files"], REPORT_NAME, LOG_NAME)
            if this["state"] == "ended" and this["complete"] and error is None:
                status = this["status"]
            elif this["state"] == "cut" or (this["status"] is not None and this["status"] not in NOT_RUN_STATUSES):
                # corvan ended early or was cut: its log's burns still count.
                status = this["status"] if this["status"] is not None else -1
                error = error or "the run ended early"
            report_error = next((r for r in refused if "report" in r), None)
            if any("log" in r for r in refused):
                error = "; ".join(filter(None, [error] + [r for r in refused if "log" in r]))
    outcome = judge(host, mode, status, error, host_dir, report_error, earlier, busy)
    write_atomically(os.path.join(host_dir, OUTCOME_NAME), json.dumps(outcome, indent=2) + "\n")
    return outcome


def failed_outcome(host, mode, e):
    return {"host": host, "mode": mode, "exit_status": None, "changed": False,
            "reboot_required": False, "failed": True,
            "error": "its results could not be recorded: %s" % e,
            "burns": [], "adapters": [dict(ERROR_ROW)]}


def verdict(o):
    return {"failed": o["failed"], "changed": o["changed"], "error": o["error"] or burn_failures(o)}


def judge_runs(results_dir, mode, runs, summarise=True):
    """Judges every server of a batch, whatever happens to one of them.
    With SUMMARISE off, the summaries wait for record_reboots."""
    outcomes = []
    for host, run in runs.items():
        try:
            outcomes.append(judge_run(results_dir, mode, host, run))
        except Exception as e:  # noqa: BLE001 - one server's trouble is its own
            outcome = failed_outcome(host, mode, e)
            try:
                host_dir = os.path.join(results_dir, host_folder(host))
                os.makedirs(host_dir, exist_ok=True)
                write_atomically(os.path.join(host_dir, OUTCOME_NAME), json.dumps(outcome, indent=2) + "\n")
            except OSError:
                pass
            outcomes.append(outcome)
    if summarise:
        add_once_to_summary(results_dir, outcomes)
    return {o["host"]: verdict(o) for o in outcomes}


def add_once_to_summary(results_dir, outcomes):
    """add_to_summary for the servers that have no rows yet: Ansible may
    evaluate a step's lookup more than once, and a server has its rows
    once."""
    with summary_lock(results_dir):
        try:
            with open(os.path.join(results_dir, SUMMARY_ORDER), encoding="utf-8") as f:
                done = {line.rstrip("\n") for line in f}
        except FileNotFoundError:
            done = set()
        add_to_summary(results_dir, [o for o in outcomes if host_folder(o["host"]) not in done])


def record_reboots(results_dir, mode, reboots):
    """Adds to each server's outcome whether it was rebooted and whether the
    reboot succeeded (REBOOTS: host -> {"rebooted", "succeeded", "msg"},
    every server of the batch), fails the server whose reboot failed, and
    adds the batch's rows to the summaries."""
    outcomes = []
    for host, reboot in reboots.items():
        path = os.path.join(results_dir, host_folder(host), OUTCOME_NAME)
        try:
            with open(path, encoding="utf-8") as f:
                outcome = json.load(f)
        except (OSError, ValueError) as e:
            outcome = failed_outcome(host, mode, e)
        # Ansible may evaluate the step more than once: a reboot is
        # recorded once.
        if reboot.get("rebooted") and "reboot" not in outcome:
            outcome["reboot"] = {"rebooted": True, "succeeded": bool(reboot.get("succeeded")),
                                 "error": None if reboot.get("succeeded") else (reboot.get("msg") or "failed")}
            if not reboot.get("succeeded"):
                outcome["failed"] = True
                outcome["error"] = "; ".join(filter(None, [outcome["error"],
                                                           "reboot failed: %s" % outcome["reboot"]["error"]]))
            try:
                write_atomically(path, json.dumps(outcome, indent=2) + "\n")
            except OSError:
                pass
        outcomes.append(outcome)
    add_once_to_summary(results_dir, outcomes)
    return {o["host"]: verdict(o) for o in outcomes}


def burn_failures(outcome):
    failed = [b["adapter"] for b in outcome["burns"] if b["status"] != 0]
    return "burns failed: " + ", ".join(failed) if failed else None


def main(argv):
    try:
        if len(argv) >= 5 and argv[1] == "prepare":
            check_settings(json.loads(base64.b64decode(sys.stdin.read() or "e30=")))
            check_package(argv[3], argv[5:])
            write_bundle(argv[3], argv[4])
            clear_results(argv[2])
            return 0
        if len(argv) == 4 and argv[1] == "record":
            print(json.dumps(record_reboots(argv[2], argv[3], json.loads(base64.b64decode(sys.stdin.read())))))
            return 0
        if len(argv) == 4 and argv[1] == "judge":
            verdicts = judge_runs(argv[2], argv[3], json.loads(base64.b64decode(sys.stdin.read())))
            print(json.dumps(verdicts))
            return 0
        if len(argv) == 3 and argv[1] == "summary":
            rebuild_summary(argv[2])
            return 0
    except Refused as e:
        sys.stderr.write("corvan_fleet: %s\n" % e)
        return 1
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
