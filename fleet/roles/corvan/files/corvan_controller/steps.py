"""The controller's steps, in the one table that the lookup plugin
(lookup_plugins/corvan_fleet.py) and the command line (corvan_fleet.py)
dispatch through. A step takes its arguments as the lookup gets them; JSON
arguments may come as text or already parsed."""

import base64
import inspect
import json

from . import judgement, preparation, protocol, results, summaries


def _json(value):
    return json.loads(value) if isinstance(value, str) else value


def prepare(results_dir, package_dir, bundle, programs, settings):
    """Checks every server's settings and the package, packs the bundle and
    forgets the last run's outcomes; gives the bundle's path."""
    preparation.check_settings(_json(settings))
    preparation.check_package(package_dir, list(programs))
    preparation.write_bundle(package_dir, bundle)
    preparation.clear_results(results_dir)
    return bundle


def judge(results_dir, mode, runs, summarise=True, records_dir=None):
    return judgement.judge_runs(results_dir, mode, _json(runs), summarise=bool(summarise), records_dir=records_dir)


def record(results_dir, mode, reboots, records_dir=None):
    return judgement.record_reboots(results_dir, mode, _json(reboots), records_dir=records_dir)


def recorded(records_dir, host):
    """The runs of HOST whose results the controller has recorded, for the
    server to forget."""
    return results.recorded_runs(records_dir, host)


def summary(results_dir):
    summaries.rebuild_summary(results_dir)


def protocol_values():
    return protocol.values()


def _stdin(stdin, default=None):
    # JSON in base64 on the command line: Ansible would turn a JSON text
    # it passes into a Python literal.
    text = stdin.read() or default
    return json.loads(base64.b64decode(text))


# name -> (the step, its arguments from a command line's words and standard
# input, whether the command line prints its result).
STEPS = {
    "prepare": (prepare, lambda words, stdin: words[:3] + [words[3:], _stdin(stdin, "e30=")] if len(words) >= 3
                else None, False),
    "judge": (judge, lambda words, stdin: words[:2] + [_stdin(stdin), True] + words[2:] if len(words) in (2, 3)
              else None, True),
    "record": (record, lambda words, stdin: words[:2] + [_stdin(stdin)] + words[2:] if len(words) in (2, 3)
               else None, True),
    "recorded": (recorded, lambda words, stdin: words if len(words) == 2 else None, True),
    "summary": (summary, lambda words, stdin: words if len(words) == 1 else None, False),
    "protocol": (protocol_values, lambda words, stdin: words if not words else None, True),
}


class UnknownStep(Exception):
    pass


def dispatch(step, arguments):
    """Runs STEP with ARGUMENTS; UnknownStep when there is no such step or
    the arguments do not fit it. preparation.Refused passes through."""
    entry = STEPS.get(step)
    if entry is None:
        raise UnknownStep(step)
    try:
        inspect.signature(entry[0]).bind(*arguments)
    except TypeError:
        raise UnknownStep(step) from None
    return entry[0](*arguments)


def command_line(argv, stdin):
    """The arguments of STEP as the command line gives them (words, then
    standard input), and whether its result is printed; None when they do
    not fit."""
    entry = STEPS.get(argv[1]) if len(argv) > 1 else None
    if entry is None:
        return None
    arguments = entry[1](list(argv[2:]), stdin)
    return None if arguments is None else (arguments, entry[2])
