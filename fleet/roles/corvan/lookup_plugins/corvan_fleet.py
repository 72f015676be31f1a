"""The controller's side of a corvan rollout, run inside Ansible's worker:
a command task would start a module and then files/corvan_fleet.py, two
Python processes a batch; this dispatches through the same table
(files/corvan_controller/steps.py) in place."""

import importlib.util
import os

from ansible.errors import AnsibleError
from ansible.plugins.lookup import LookupBase

DOCUMENTATION = """
name: corvan_fleet
short_description: Prepare a corvan rollout, judge a batch of it, record its reboots
description:
  - C(prepare RESULTS_DIR PACKAGE_DIR BUNDLE PROGRAMS SETTINGS) checks every server's settings and the
    package, packs the package for POSIX servers and forgets the last run's outcomes; returns the bundle's path.
  - C(judge RESULTS_DIR MODE RUNS [SUMMARISE [RECORDS_DIR]]) judges the servers of a batch (RUNS, JSON, host -> the result of
    its run), writes their results and, with SUMMARISE (the default), adds them to the summaries (without it,
    record does, after the reboots); returns host -> failed, changed, error.
  - C(record RESULTS_DIR MODE REBOOTS [RECORDS_DIR]) records the batch's reboots (REBOOTS, JSON, host -> rebooted,
    succeeded, msg), fails the servers whose reboot failed and adds the batch to the summaries; returns
    host -> failed, changed, error.
  - C(recorded RECORDS_DIR HOST) returns the ids of the runs of HOST that the controller recorded (in
    RECORDS_DIR, by judge and record).
  - C(summary RESULTS_DIR) rebuilds the summaries from every outcome; C(protocol) returns the protocol's words
    and limits.
  - The steps are those of files/corvan_controller/steps.py; see files/corvan_fleet.py, which also runs them on
    its own.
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


def _controller():
    # files/corvan_fleet.py loads the corvan_controller package beside it.
    path = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "files", "corvan_fleet.py")
    found = importlib.util.spec_from_file_location("corvan_fleet_helper", path)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module.load()


class LookupModule(LookupBase):
    def run(self, terms, variables=None, **kwargs):
        controller = _controller()
        try:
            return [controller.steps.dispatch(terms[0] if terms else None, list(terms[1:]))]
        except controller.preparation.Refused as e:
            raise AnsibleError("corvan_fleet: %s" % e) from None
        except controller.steps.UnknownStep:
            raise AnsibleError("corvan_fleet: unknown step or arguments: %r" % (terms[:1],)) from None
