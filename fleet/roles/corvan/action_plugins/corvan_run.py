"""Runs corvan on a POSIX server in one call of the connection: the command
is files/run_corvan.sh, the package goes on its standard input. No module,
no temporary folder and no Python on the server, so the call count is the
same with and without pipelining: one ssh call a server.

Never fails the task: whatever happens (a refused folder, a wrong become
password, a dropped or hung connection) ends as a result for the batch's
judgement, so that no server's trouble ends its batch before every server is
judged. A connection lost after the run started is tried again, with
"collect" calls, until the run's time limit: corvan runs detached on the
server, so its results are still there when the server answers again.
"""

import importlib.util
import os
import secrets
import shlex
import time

from ansible.errors import AnsibleConnectionFailure, AnsibleError
from ansible.module_utils.common.text.converters import to_text
from ansible.plugins.action import ActionBase
from ansible.utils.display import Display

display = Display()

# ssh's words when a session that was open was lost (a server that stopped
# answering the keep-alives, a connection cut): the run may go on there, and
# its results are asked for until the time limit.
DROPPED = ("Timeout, server", "not responding", "closed by remote host", "Connection reset", "Broken pipe")
# ssh's words when a server turned the connection away: nothing runs there
# that a later attempt in this rollout could collect.
REFUSED = ("Connection refused", "Could not resolve hostname", "Permission denied", "Host key verification failed",
           "No route to host")
# Between two attempts to reach a server whose connection was lost.
RETRY_DELAY = 5


def _protocol():
    # What the run script prints, and its limits: files/corvan_controller/protocol.py,
    # loaded through files/corvan_fleet.py as the lookup plugin loads it.
    path = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "files", "corvan_fleet.py")
    found = importlib.util.spec_from_file_location("corvan_fleet_helper", path)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module.load().protocol


class ActionModule(ActionBase):
    TRANSFERS_FILES = False
    _VALID_ARGS = frozenset(("package", "work_dir", "tool_dirs", "program", "log_name", "lock_name", "arguments",
                             "timeout", "reconnect", "keepalive", "recorded"))

    def _script(self):
        # Without its comments: the script is the command line of every
        # call, quoted once more by each shell and become layer.
        path = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "files", "run_corvan.sh")
        with open(path, encoding="utf-8") as f:
            return "".join(line for line in f if line.strip() and not line.lstrip().startswith("#"))

    def _keep_alive(self, interval, count):
        # The client's keep-alives bound a session whose server stopped
        # answering (https://man.openbsd.org/ssh_config#ServerAliveInterval:
        # "If this threshold is reached while server alive messages are
        # being sent, ssh will disconnect from the server, terminating the
        # session"). Added to what the inventory gives; they take hold in a
        # new master connection.
        if not interval or "ssh" not in (self._connection.transport or ""):
            return
        try:
            extra = self._connection.get_option("ssh_extra_args") or ""
        except KeyError:
            return
        if "ServerAliveInterval" not in extra:
            self._connection.set_option(
                "ssh_extra_args", ("%s -o ServerAliveInterval=%d -o ServerAliveCountMax=%d" %
                                   (extra, int(interval), int(count))).strip())

    def _call(self, words, data):
        command = " ".join(shlex.quote(w) for w in ["/bin/sh", "-c", self._script(), "run_corvan"] + words)
        # Standard input is never empty, so ssh gets no pty (-tt) and the
        # script's output is not mixed with standard error.
        done = self._low_level_execute_command(command, in_data=data or b"\n")
        return done.get("rc"), done.get("stdout", ""), done.get("stderr", "")

    def run(self, tmp=None, task_vars=None):
        result = super().run(tmp, task_vars)
        args = self._task.args
        timeout = int(args.get("timeout", 7200))
        reconnect = int(args.get("reconnect", 180))
        keepalive = args.get("keepalive") or [0, 0]
        self._keep_alive(*keepalive)
        protocol = _protocol()
        run_id = "%d-%s" % (time.time(), secrets.token_hex(4))
        words = [args["work_dir"], ":".join(args.get("tool_dirs") or []), args["program"], args["log_name"],
                 args["lock_name"], run_id]
        # The protocol's limits, and the runs the controller has recorded
        # (the server forgets them), follow the time limit.
        limits = [str(protocol.MAX_LOG_BYTES), str(protocol.MAX_REPORT_BYTES),
                  " ".join(str(s) for s in sorted(protocol.NOT_RUN_STATUSES)),
                  " ".join(r for r in (args.get("recorded") or []) if protocol.RUN_ID.fullmatch(str(r)))]
        start = time.monotonic()
        result.update(run_id=run_id, changed=False, failed=False)
        try:
            with open(args["package"], "rb") as f:
                package = f.read()
            rc, stdout, stderr = self._call(["run"] + words + [str(timeout)] + limits
                                            + [str(a) for a in args.get("arguments", [])], package)
            result.update(rc=rc, stdout=stdout, stderr=stderr)
        except AnsibleConnectionFailure as e:
            # ssh says little when a session was lost (the master connection
            # saw the keep-alives fail, not this client): a failure that came
            # later than a connection attempt can take means a session that
            # was open.
            try:
                connect_timeout = int(self._connection.get_option("timeout"))
            except (KeyError, TypeError, ValueError):
                connect_timeout = 10
            was_open = time.monotonic() - start > connect_timeout + 1
            display.vvv("corvan_run: connection lost after %.1f s (session open: %s): %s"
                        % (time.monotonic() - start, was_open, e), host=self._play_context.remote_addr)
            result.update(self._collect(protocol, words, limits, start, timeout, reconnect, to_text(e), was_open))
        except AnsibleError as e:
            # A wrong become password, above all: this server's own trouble.
            result.update(rc=None, msg=to_text(e))
        except OSError as e:
            result.update(rc=None, msg="cannot read the package: %s" % e)
        stdout = result.get("stdout") or ""
        result["changed"] = protocol.says(stdout, protocol.STATUS + " 2")
        return result

    def _collect(self, protocol, words, limits, start, timeout, reconnect, first_error, was_open):
        """Asks the server for the run's results: once at once, then, when
        the connection was lost during the run, until they come, the server
        stays out of reach RECONNECT seconds, or the run's time limit
        passes. A server that says it never started the run, or that could
        not be reached at all, is left as it is. A server that answers waits
        for the run itself, up to the run's time limit."""
        errors = [first_error]
        attempt = 0
        lost_at = time.monotonic()
        while True:
            left = int(timeout - (time.monotonic() - start))
            if attempt and (left <= 0 or time.monotonic() - lost_at > reconnect):
                limit = ("%d s (corvan_posix_reconnect)" % reconnect if left > 0
                         else "the run's time limit, %d s (corvan_posix_timeout)" % timeout)
                return {"rc": None, "lost": True,
                        "msg": "the connection was lost during the run and the server did not answer again within "
                               "%s; the next rollout collects the run's results: %s" % (limit, errors[-1])}
            if attempt:
                time.sleep(max(0, min(RETRY_DELAY, left, reconnect - (time.monotonic() - lost_at))))
            attempt += 1
            left = max(1, int(timeout - (time.monotonic() - start)))
            try:
                self._connection.reset()
            except Exception:  # noqa: BLE001 - a fresh connection comes anyway
                pass
            try:
                rc, stdout, stderr = self._call(["collect"] + words + [str(left)] + limits, b"")
            except AnsibleConnectionFailure as e:
                display.vvv("corvan_run: collecting, attempt %d: %s" % (attempt, e), host=self._play_context.remote_addr)
                errors.append(to_text(e))
                if attempt == 1 and (any(words_ in errors[-1] for words_ in REFUSED)
                                     or not (was_open or any(words_ in first_error for words_ in DROPPED))):
                    # Never reached, gone before the run could start, or
                    # down (rebooting): the next rollout collects the run.
                    return {"rc": None, "lost": True, "msg": first_error}
                continue
            except AnsibleError as e:
                return {"rc": None, "msg": to_text(e)}
            if protocol.NOT_THE_LAST_RUN in stdout:
                return {"rc": None, "lost": True, "msg": first_error}
            return {"rc": rc, "stdout": stdout, "stderr": stderr, "reconnected": True}
