"""summary.csv and summary.md: a row per adapter of every server judged,
added batch by batch under a lock, and rebuilt from the outcomes on demand."""

import csv
import fcntl
import io
import json
import os
import re
import unicodedata

from .report_reader import MAX_DEVICES
from .results import (OUTCOME_NAME, OUTCOMES, REBOOT_FAILED, REBOOTED, SUMMARY_CSV, SUMMARY_HEADER, SUMMARY_MD,
                      SUMMARY_ORDER, SUMMARY_STATE, host_folder, record_runs, records_folder,
                      write_atomically)

LINE_BREAKS = re.compile(r"\r\n|[\n\r\v\f\x1c\x1d\x1e\x85\u2028\u2029]")


# Control characters (a terminal's escape sequences above all) and the
# marks that turn text around: what a reader of the summaries would see is
# not what the server said.
CONTROLS = re.compile(r"[\x00-\x08\x0b-\x1f\x7f-\x9f\u202a-\u202e\u2066-\u2069]")
MARKDOWN_CONTROLS = re.compile(r"[\x00-\x1f\x7f-\x9f\u202a-\u202e\u2066-\u2069]")
# The longest run of backticks in a text: a code span's fence must be longer.
BACKTICKS = re.compile(r"`+")


def visible(text, controls):
    """TEXT with CONTROLS and every format character (Unicode category Cf:
    the bidi marks and overrides, the zero-width ones, the byte order mark)
    as U+FFFD."""
    text = controls.sub("\ufffd", text)
    return "".join("\ufffd" if unicodedata.category(c) == "Cf" else c for c in text)


def csv_cell(text):
    # A spreadsheet evaluates a cell that starts like a formula; the
    # apostrophe makes it text. A line break would split the row for
    # readers that do not honour quotes. A tab is data in a CSV cell.
    text = str(text)
    if text[:1] in ("=", "+", "-", "@", "\t", "\r"):
        text = "'" + text
    return visible(LINE_BREAKS.sub(" ", text), CONTROLS)


def markdown_cell(text):
    """A table cell that renders as the text it holds: a code span, in which
    Markdown makes no link (a URL or an address is not linked either), no
    entity, no HTML and no emphasis; only the table's own | needs its escape
    there (GitHub's table extension honours it inside code spans)."""
    text = visible(LINE_BREAKS.sub(" ", str(text)), MARKDOWN_CONTROLS)
    if not text:
        return ""
    fence = "`" * (max((len(m) for m in BACKTICKS.findall(text)), default=0) + 1)
    if text.startswith("`") or text.endswith("`") or (text.startswith(" ") and text.endswith(" ")):
        # A blank on each side is taken off again by the reader.
        text = " " + text + " "
    return fence + text.replace("|", "\\|") + fence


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


def add_once_to_summary(results_dir, outcomes, records_dir=None):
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
    # Delivered once in the summaries (after the reboot, when there is one):
    # a controller stopped before this gets the runs again next time.
    for o in outcomes:
        if o.get("run_ids"):
            record_runs(records_folder(records_dir, results_dir), o["host"], o["run_ids"])
