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
    end                 the block is complete
"""

import base64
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
END = "end"
# run_corvan.sh's refusal of a "collect" for a run that is not its last.
NOT_THE_LAST_RUN = "is not the last run here"
WORDS = (ERROR, BUSY, RUN, STATUS, RUNNING, CUT, REPORT, LOG, REPORT + TOO_LARGE, LOG + TOO_LARGE, END)

# corvan writes at most 50 devices; a report far past that is not corvan's.
MAX_REPORT_BYTES = 1024 * 1024
# The largest log a server sends; a larger one is refused.
MAX_LOG_BYTES = 4 * 1024 * 1024
# corvan did not run: the log there is another run's (4: another run holds
# the lock; 126, 127: no program).
NOT_RUN_STATUSES = frozenset({4, 126, 127})


def values():
    """The protocol's words and limits, for the scripts' checks."""
    return {"prefix": PREFIX, "words": list(WORDS), "not_the_last_run": NOT_THE_LAST_RUN,
            "max_report_bytes": MAX_REPORT_BYTES, "max_log_bytes": MAX_LOG_BYTES,
            "not_run_statuses": sorted(NOT_RUN_STATUSES)}


def says(stdout, word):
    """Whether a line of STDOUT is the protocol's WORD."""
    return any(line.strip() == PREFIX + word for line in stdout.splitlines())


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
        if not line.startswith(PREFIX):
            if current is not None and runs:
                runs[-1]["files"][current].append(line)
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
            if word.startswith(STATUS + " "):
                status = word.split()[-1]
                run["status"] = int(status) if re.fullmatch(r"-?\d+", status) else None
            elif word in (RUNNING, CUT):
                run["state"] = word
                run["complete"] = word == CUT and run["complete"]
            elif word in (REPORT, LOG, REPORT + TOO_LARGE, LOG + TOO_LARGE):
                current = word
                run["files"][current] = []
            elif word == END:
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
