"""The outcome of each server of a batch: what its run printed, checked,
its files kept, its burns and adapters judged; then its reboot recorded."""

import json
import os
import xml.etree.ElementTree as ElementTree

from .log_reader import device_word, read_log
from .protocol import CORVAN_STATUSES, MAX_LOG_BYTES, MAX_REPORT_BYTES, NOT_RUN_STATUSES, RUN_ID, parse_runs
from .report_reader import MAX_DEVICES, RefusedReport, read_report
from .results import (IN_PROGRESS, LOG_NAME, OUTCOME_NAME, REPORT_NAME, host_folder, recorded_runs,
                      records_folder, write_atomically)
from .summaries import add_once_to_summary

# What each exit status means to a rollout. 4 (another run in progress) and
# anything unlisted fail the server: a rollout must not guess.
SUCCEEDING_STATUSES = {0, 1, 2, 3}
CHANGED_STATUS = 2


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


def judge(host, mode, status, error, host_dir, report_error=None, earlier=(), busy=False):
    """The outcome of one server, as outcome.json holds it. REPORT_ERROR
    says why a report the server had was not sent; EARLIER is what earlier
    runs whose results never reached the controller left (their exit
    statuses and burns, see earlier_run), recorded before this run's
    findings; BUSY says that a run in progress was found and nothing was
    touched."""
    log = read_log(os.path.join(host_dir, LOG_NAME))
    if status is None or status in NOT_RUN_STATUSES:
        # corvan did not run, or the log there is another run's.
        log = None
    earlier = list(earlier or [])
    burns = [b for run in earlier for b in run["burns"]] + (log["burns"] if log else [])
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
    # Status 2 says so too, when the log that would show the burn was
    # refused or lost.
    flashed = any(b["status"] == 0 for b in burns) or status == CHANGED_STATUS
    outcome = {
        "host": host,
        "mode": mode,
        "exit_status": status,
        "changed": flashed,
        "reboot_required": flashed,
        "failed": failing_status or bool(failed_burns) or error is not None,
        "error": error,
        "burns": burns,
    }
    if busy:
        outcome["busy"] = True
    if earlier:
        outcome["earlier_run"] = earlier[-1]
        if len(earlier) > 1:
            outcome["earlier_runs"] = earlier
    if failing_status and outcome["error"] is None:
        if status is None:
            outcome["error"] = "corvan could not run"
        elif status not in CORVAN_STATUSES and status not in NOT_RUN_STATUSES:
            # A status corvan never returns: a signal's, the loader's, the
            # system's. Only this run's log was sent, so its burns stand.
            outcome["error"] = "corvan ended abnormally (exit status %d)" % status
        else:
            outcome["error"] = "corvan ended with exit status %s" % status
    refused = ["earlier run %s: %s" % (run["run"], run["refused"]) for run in earlier if run.get("refused")]
    if refused:
        outcome["failed"] = True
        outcome["error"] = "; ".join(filter(None, [outcome["error"]] + refused))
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


def write_files(host_dir, run, report_name, log_name):
    """The report and the log a run sent; returns why the report or the log
    was refused, if one was. parse_runs kept neither past its cap."""
    files = run["files"]
    refused = []
    if "report-too-large" in files:
        refused.append("the report is larger than %d bytes" % MAX_REPORT_BYTES)
    if "log-too-large" in files or len(files.get("log", b"")) > MAX_LOG_BYTES:
        refused.append("the log is larger than %d bytes" % MAX_LOG_BYTES)
        files = {k: v for k, v in files.items() if k != "log"}
    for kind in run.get("invalid", []):
        refused.append("the %s sent is not valid base64" % kind)
    for name, kind in ((report_name, "report"), (log_name, "log")):
        if kind in files:
            with open(os.path.join(host_dir, name), "wb") as f:
                f.write(files[kind])
    return refused


EARLIER_PREFIX = "earlier-"


def earlier_run(host_dir, run, index=1):
    """What an earlier run, whose results reach the controller only now,
    left: its exit status and its burns; its report is checked as this
    run's is."""
    prefix = EARLIER_PREFIX if index == 1 else "%s%d-" % (EARLIER_PREFIX, index)
    refused = write_files(host_dir, run, prefix + REPORT_NAME, prefix + LOG_NAME)
    ran = run["status"] not in NOT_RUN_STATUSES and (run["status"] is not None or run["state"] == "cut")
    log = read_log(os.path.join(host_dir, prefix + LOG_NAME)) if ran else None
    if ran and "report-too-large" not in run["files"]:
        try:
            read_report(os.path.join(host_dir, prefix + REPORT_NAME))
        except (RefusedReport, ElementTree.ParseError) as e:
            refused.append("report refused: %s" % e)
    if run["fault"]:
        refused.append(run["fault"])
    return {"run": run["id"], "exit_status": run["status"], "cut": run["state"] == "cut",
            "burns": log["burns"] if log else [], "refused": "; ".join(refused) or None}


def judge_run(results_dir, mode, host, run, records_dir=None):
    host_dir = os.path.join(results_dir, host_folder(host))
    os.makedirs(host_dir, exist_ok=True)
    for name in os.listdir(host_dir):
        if name in (REPORT_NAME, LOG_NAME) or name.startswith(EARLIER_PREFIX):
            os.remove(os.path.join(host_dir, name))
    status, error, report_error, earlier, busy, run_ids = None, None, None, [], False, []
    if run.get("unreachable"):
        error = "unreachable: %s" % run.get("msg", "")
    elif run.get("rc") is None or run.get("skipped"):
        error = run.get("msg") or "corvan did not run"
    else:
        refusal, busy, runs = parse_runs(run.get("stdout", ""))
        run_id = run.get("run_id")
        if run_id is None:
            # The Windows script's blocks come earlier runs first, this
            # run's last, when this run started at all.
            mine = runs[-1:] if refusal is None and not busy else []
        else:
            mine = [r for r in runs if r["id"] == run_id][-1:]
        # Each run is recorded once: a copy of one recorded before (the
        # controller stopped before the server heard of it) changes nothing.
        recorded = set(recorded_runs(records_folder(records_dir, results_dir), host))
        seen = set()
        for other in runs:
            if (any(other is m for m in mine) or other["id"] is None or other["id"] in recorded
                    or other["id"] in seen or not other["complete"] or not RUN_ID.fullmatch(other["id"])):
                continue
            seen.add(other["id"])
            earlier.append(earlier_run(host_dir, other, len(earlier) + 1))
            run_ids.append(other["id"])
        this = mine[-1] if mine else None
        if this is not None and this["id"] is not None and this["id"] in recorded:
            this = None
            error = "the run's results were recorded before"
        if refusal is not None:
            error = refusal
        elif busy:
            error = "busy: a corvan run is in progress on the server; nothing there was touched"
        elif error is not None:
            pass
        elif this is None or (not this["complete"] and this["state"] == "ended"):
            error = "the run ended early: %s" % (run.get("stderr", "") or run.get("msg", "")).strip()
        elif this["state"] == "running":
            error = ("corvan was still running when the run's time limit (corvan_posix_timeout) ran out; "
                     "the next rollout collects its results")
        elif this["state"] == "cut":
            error = "corvan's run ended without an exit status (cut)"
        if this is not None:
            if this["complete"] and this["id"] is not None:
                run_ids.append(this["id"])
            refused = write_files(host_dir, this, REPORT_NAME, LOG_NAME)
            if this["fault"] and error is None:
                # Printed after the status: what came before it stands.
                error = "the run script failed after corvan ended: %s" % this["fault"]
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
    # What add_once_to_summary records as delivered, once the server's rows
    # are in the summaries.
    outcome["run_ids"] = run_ids
    write_atomically(os.path.join(host_dir, OUTCOME_NAME), json.dumps(outcome, indent=2) + "\n")
    return outcome


def failed_outcome(host, mode, e):
    return {"host": host, "mode": mode, "exit_status": None, "changed": False,
            "reboot_required": False, "failed": True,
            "error": "its results could not be recorded: %s" % e,
            "burns": [], "adapters": [dict(ERROR_ROW)]}


def verdict(o):
    return {"failed": o["failed"], "changed": o["changed"], "error": o["error"] or burn_failures(o)}


def judge_runs(results_dir, mode, runs, summarise=True, records_dir=None):
    """Judges every server of a batch, whatever happens to one of them.
    With SUMMARISE off, the summaries wait for record_reboots. RECORDS_DIR
    (RESULTS_DIR/.records when not given) holds the runs recorded before."""
    outcomes = []
    for host, run in runs.items():
        try:
            outcomes.append(judge_run(results_dir, mode, host, run, records_dir))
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
        add_once_to_summary(results_dir, outcomes, records_dir)
    return {o["host"]: verdict(o) for o in outcomes}



def record_reboots(results_dir, mode, reboots, records_dir=None):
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
    add_once_to_summary(results_dir, outcomes, records_dir)
    return {o["host"]: verdict(o) for o in outcomes}


def burn_failures(outcome):
    failed = [b["adapter"] for b in outcome["burns"] if b["status"] != 0]
    return "burns failed: " + ", ".join(failed) if failed else None
