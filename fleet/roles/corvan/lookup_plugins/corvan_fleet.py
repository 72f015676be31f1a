"""The controller's side of a corvan rollout, run inside Ansible's worker:
a command task would start a module and then files/corvan_fleet.py, two
Python processes a batch; this calls the same functions in place."""

import importlib.util
import json
import os

from ansible.errors import AnsibleError
from ansible.plugins.lookup import LookupBase

DOCUMENTATION = """
name: corvan_fleet
short_description: Prepare a corvan rollout, judge a batch of it, record its reboots
description:
  - C(prepare RESULTS_DIR PACKAGE_DIR BUNDLE PROGRAMS SETTINGS) checks every server's settings and the
    package, packs the package for POSIX servers and forgets the last run's outcomes; returns the bundle's path.
  - C(judge RESULTS_DIR MODE RUNS [SUMMARISE]) judges the servers of a batch (RUNS, JSON, host -> the result of
    its run), writes their results and, with SUMMARISE (the default), adds them to the summaries (without it,
    record does, after the reboots); returns host -> failed, changed, error.
  - C(record RESULTS_DIR MODE REBOOTS) records the batch's reboots (REBOOTS, JSON, host -> rebooted,
    succeeded, msg), fails the servers whose reboot failed and adds the batch to the summaries; returns
    host -> failed, changed, error.
  - See files/corvan_fleet.py, which also runs on its own.
options:
  _terms:
    description: The step, then its arguments.
    required: true
"""

RETURN = """
_raw:
  description: The bundle's path, or host -> verdict.
  type: list
"""


def _helper():
    path = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "files", "corvan_fleet.py")
    found = importlib.util.spec_from_file_location("corvan_fleet_helper", path)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


class LookupModule(LookupBase):
    def run(self, terms, variables=None, **kwargs):
        helper = _helper()
        step = terms[0] if terms else None
        try:
            if step == "prepare" and len(terms) == 6:
                results, package, bundle, programs, settings = terms[1:]
                helper.check_settings(json.loads(settings) if isinstance(settings, str) else settings)
                helper.check_package(package, list(programs))
                helper.write_bundle(package, bundle)
                helper.clear_results(results)
                return [bundle]
            if step == "judge" and len(terms) in (4, 5):
                results, mode, runs = terms[1:4]
                summarise = bool(terms[4]) if len(terms) == 5 else True
                return [helper.judge_runs(results, mode, json.loads(runs) if isinstance(runs, str) else runs,
                                          summarise=summarise)]
            if step == "record" and len(terms) == 4:
                results, mode, reboots = terms[1:]
                return [helper.record_reboots(results, mode,
                                              json.loads(reboots) if isinstance(reboots, str) else reboots)]
        except helper.Refused as e:
            raise AnsibleError("corvan_fleet: %s" % e) from None
        raise AnsibleError("corvan_fleet: unknown step or arguments: %r" % (terms[:1],))
