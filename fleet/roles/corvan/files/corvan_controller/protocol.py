"""What the run scripts (files/run_corvan.sh, files/run_corvan.ps1) print
for the controller, and the limits both sides keep. This module is the one
home of these values: the scripts are tested against it
(tests/fleet/corvan_fleet_test.py reads them out of run_corvan.sh; the
Pester checks compare run_corvan.ps1 with `corvan_fleet.py protocol`).

Every line of the protocol starts with PREFIX:
    error REASON        nothing could be done (no block follows)
    busy                a run is in progress there; nothing was touched
    run ID              a run's block starts (none from older Windows scripts)
    status N            corvan's exit status (N "none": it could not start)
    running | cut       no status: still running, or its wrapper died
    report | log        the file follows in base64, on the next lines
    report-too-large    the file was over its cap and is not sent
    log-too-large
    fault REASON        something failed after the status was printed; what
                        came before it stands
    end                 the block is complete
A block's log is that run's part of corvan's log only. A run's results
stay on the server until a later call names its id among the runs the
controller recorded; until then every call sends them again first.
"""

import base64
import binascii
import re

PREFIX = "corvan-fleet: "
ERROR = "error"
BUSY = "busy"
RUN = "run"
STATUS = "status"
RUNNING = "running"
CUT = "cut"
REPORT = "report"
LOG = "log"
TOO_LARGE = "-too-large"
FAULT = "fault"
END = "end"
# run_corvan.sh's refusal of a "collect" for a run that is not its last.
NOT_THE_LAST_RUN = "is not the last run here"
WORDS = (ERROR, BUSY, RUN, STATUS, RUNNING, CUT, REPORT, LOG, REPORT + TOO_LARGE, LOG + TOO_LARGE, FAULT, END)
# A run id as the scripts make it (the start time in seconds, a dash, random
# hex): the scripts name a folder after it, so nothing else is accepted.
RUN_ID = re.compile(r"[0-9A-Za-z][0-9A-Za-z-]{0,63}")

# corvan writes at most 50 devices; a report far past that is not corvan's.
MAX_REPORT_BYTES = 1024 * 1024
# The largest log a server sends; a larger one is refused.
MAX_LOG_BYTES = 4 * 1024 * 1024
# corvan did not run: the log there is another run's (4: another run holds
# the lock; 126, 127: no program).
NOT_RUN_STATUSES = frozenset({4, 126, 127})
# The statuses corvan itself returns; any other (a signal's, the loader's,
# the system's) means corvan ended abnormally.
CORVAN_STATUSES = range(0, 5)
CAPS = {REPORT: MAX_REPORT_BYTES, LOG: MAX_LOG_BYTES}


def values():
    """The protocol's words and limits, for the scripts' checks."""
    return {"prefix": PREFIX, "words": list(WORDS), "not_the_last_run": NOT_THE_LAST_RUN,
            "max_report_bytes": MAX_REPORT_BYTES, "max_log_bytes": MAX_LOG_BYTES,
            "not_run_statuses": sorted(NOT_RUN_STATUSES), "run_id": "^%s$" % RUN_ID.pattern}


def says(stdout, word):
    """Whether a line of STDOUT is the protocol's WORD."""
    return any(line.strip() == PREFIX + word for line in stdout.splitlines())


def parse_runs(stdout):
    """What the run task printed: "corvan-fleet: error REASON" (nothing
    could be done), "corvan-fleet: busy", and for each run whose results
    came (earlier ones first, then this one) "corvan-fleet: run ID",
    "status N" (or "running" or "cut"), "report" and "log" each followed by
    the file in base64, "fault REASON", "end". Returns the error, the busy
    flag and the runs: dicts of id, status, state ("ended", "running",
    "cut"), files, fault and whether the block was complete. A file over its
    cap is dropped while it is read and stands as NAME-too-large; one whose
    base64 is not valid stands in "invalid"."""
    error, busy, runs, current = None, False, [], None
    sizes = {}

    def block(run_id):
        runs.append({"id": run_id, "status": None, "state": "ended", "files": {}, "complete": False,
                     "fault": None, "invalid": []})
        return runs[-1]
    for line in stdout.splitlines():
        line = line.strip()
        if not line.startswith(PREFIX):
            if current is not None and runs and runs[-1]["files"].get(current) is not None:
                files = runs[-1]["files"]
                sizes[current] += len(line)
                # Four characters of base64 for every three bytes.
                if sizes[current] > (CAPS[current] + 2) // 3 * 4:
                    files[current] = None
                else:
                    files[current].append(line)
            continue
        word = line[len(PREFIX):]
        if word.startswith(ERROR + " "):
            error = word[len(ERROR + " "):]
        elif word == BUSY:
            busy = True
        elif word.startswith(RUN + " "):
            block(word[len(RUN + " "):])
            current = None
        else:
            run = runs[-1] if runs and not runs[-1]["complete"] else block(None)
            current = None
            if word.startswith(STATUS + " "):
                status = word.split()[-1]
                run["status"] = int(status) if re.fullmatch(r"-?\d+", status) else None
            elif word in (RUNNING, CUT):
                run["state"] = word
                run["complete"] = word == CUT and run["complete"]
            elif word in (REPORT, LOG):
                current = word
                sizes[current] = 0
                run["files"][current] = []
            elif word in (REPORT + TOO_LARGE, LOG + TOO_LARGE):
                run["files"][word] = b""
            elif word.startswith(FAULT + " ") or word == FAULT:
                run["fault"] = word[len(FAULT):].strip() or "the run script failed"
            elif word == END:
                run["complete"] = True
    for run in runs:
        files = {}
        for name, lines in run["files"].items():
            if lines is None:
                files[name + TOO_LARGE] = b""
            elif isinstance(lines, bytes):
                files[name] = lines
            else:
                try:
                    data = base64.b64decode("".join(lines), validate=True)
                except (binascii.Error, ValueError):
                    run["invalid"].append(name)
                    continue
                if len(data) > CAPS[name]:
                    files[name + TOO_LARGE] = b""
                else:
                    files[name] = data
        run["files"] = files
    return error, busy, runs


def parse_run(stdout):
    """Exit status, report and log of the last run in what the run task
    printed, and whether its block was complete."""
    _, _, runs = parse_runs(stdout)
    if not runs:
        return None, {}, False
    return runs[-1]["status"], runs[-1]["files"], runs[-1]["complete"]
