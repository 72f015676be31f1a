#!/usr/bin/env python3
"""The controller's side of a corvan rollout, from the command line.

    corvan_fleet.py prepare RESULTS_DIR PACKAGE_DIR BUNDLE PROGRAM... < SETTINGS
        Starts a run: checks every server's settings (SETTINGS: host ->
        the role's variables set for it, JSON in base64) against the role's
        meta/argument_specs.yml, checks that PACKAGE_DIR holds every PROGRAM
        (corvan, corvan.exe: what the fleet's platforms need), forgets the outcomes
        and summary of the previous run in RESULTS_DIR and writes BUNDLE, the
        shell script that carries PACKAGE_DIR to a POSIX server, runs corvan
        there and prints what the controller needs (run_corvan.sh is its
        head). Ends with status 1 and a message when an input is unusable.
    corvan_fleet.py judge RESULTS_DIR MODE [RECORDS_DIR] < RUNS
        Judges the servers of one batch. RUNS is a JSON object, in base64
        (Ansible would turn a JSON text it passes into a Python literal):
        host -> the result of its run task (rc, stdout, or unreachable and
        msg). Writes
        RESULTS_DIR/HOST/report.xml, corvan.log and outcome.json, adds to
        the summaries and prints host -> {"failed", "error", "changed"} as
        JSON. MODE is "upgrade" or "check". RECORDS_DIR (RESULTS_DIR/.records when
        not given) holds the runs the controller recorded, each of which is
        recorded once.
    corvan_fleet.py record RESULTS_DIR MODE [RECORDS_DIR] < REBOOTS
        After a batch's reboots (the role's judgement leaves the summaries
        to this step): REBOOTS, JSON in base64, host -> {"rebooted",
        "succeeded", "msg"} for every server of the batch. Records them in
        each outcome.json, fails a server whose reboot failed, adds the
        batch's rows to the summaries, prints the verdicts.
    corvan_fleet.py summary RESULTS_DIR
        Rebuilds summary.csv and summary.md from every outcome.json, e.g.
        after a run that an aborted play cut short.
    corvan_fleet.py recorded RECORDS_DIR HOST
        Prints the ids of HOST's runs that the controller recorded, as JSON.
    corvan_fleet.py protocol
        Prints the protocol's words and limits (corvan_controller/protocol.py)
        as JSON, for the run scripts' checks.

Only the standard library, and Ansible's own argument checks: the
controller's Python needs nothing installed.

The steps are those of corvan_controller/steps.py, the table the lookup
plugin dispatches through as well.
"""

import importlib.util
import json
import os
import sys

PACKAGE = "corvan_controller"


def load():
    """The corvan_controller package beside this file, loaded by its path:
    Ansible finds neither this folder nor the package on sys.path, and the
    plugins load this file by its path too."""
    if PACKAGE in sys.modules:
        return sys.modules[PACKAGE]
    folder = os.path.join(os.path.dirname(os.path.abspath(__file__)), PACKAGE)
    spec = importlib.util.spec_from_file_location(PACKAGE, os.path.join(folder, "__init__.py"),
                                                  submodule_search_locations=[folder])
    package = importlib.util.module_from_spec(spec)
    sys.modules[PACKAGE] = package
    try:
        spec.loader.exec_module(package)
        for name in ("protocol", "log_reader", "report_reader", "judgement", "summaries", "preparation", "results",
                     "steps"):
            importlib.import_module("%s.%s" % (PACKAGE, name))
    except BaseException:
        del sys.modules[PACKAGE]
        raise
    return package


def main(argv):
    package = load()
    try:
        found = package.steps.command_line(argv, sys.stdin)
        if found is not None:
            result = package.steps.dispatch(argv[1], found[0])
            if found[1]:
                print(json.dumps(result))
            return 0
    except package.preparation.Refused as e:
        sys.stderr.write("corvan_fleet: %s\n" % e)
        return 1
    sys.stderr.write(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
