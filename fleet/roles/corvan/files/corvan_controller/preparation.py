"""The start of a rollout: every server's settings and the package
checked, the bundle for POSIX servers packed, the last run's outcomes
forgotten."""

import os
import subprocess
import tarfile
import tempfile

from .results import LOG_NAME, OUTCOME_NAME, REPORT_NAME
from .summaries import start_summary, summary_lock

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
    spec_path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "meta", "argument_specs.yml")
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
