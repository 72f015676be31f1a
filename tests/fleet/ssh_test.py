"""Rollouts of fleet/upgrade.yml over real ssh.

One sshd of the suite's own (sshd -D -f STATE/sshd_config) listens on
127.0.0.2, 127.0.0.3, ... at one free port, one address per simulated
server; host and client keys are made for each run, and the client runs
with -F none, its own known-hosts file and Ansible's control path in the
state folder, so nothing lands in a home folder. Servers log in as root or
as the sudo user USER (made once, idempotently, and given a new password
each run), whose become password is right for one server and wrong for
another. Everything started here is stopped by its process id.

Needs root (sshd's privilege separation, a second account); run through
run.sh, which sets up Ansible's environment; FLEET_BUILD_DIR names corvan's
build folder.
"""

import glob
import json
import os
import re
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fleet_test  # noqa: E402 - the simulated servers and the readers of results
from fleet_test import NEW, OLD, PSIDS, adapter, card, outcome, reboots, summary  # noqa: E402

REPO = fleet_test.REPO
BUILD = fleet_test.BUILD
STATE = os.path.join(BUILD, "fleet-ssh")
PLAYBOOK = fleet_test.PLAYBOOK
USER = "corvanfleet"
SUDOERS = "/etc/sudoers.d/corvan-fleet-test"
# Every rollout here ends well within this, or the test fails.
ROLLOUT_LIMIT = 240
# What the suite waits at most for a burn to start or end on a server.
WAIT_LIMIT = 60


def free_port(addresses):
    """A port free on every address (bound and released at once)."""
    for _ in range(50):
        with socket.socket() as s:
            s.bind((addresses[0], 0))
            port = s.getsockname()[1]
        try:
            for address in addresses[1:]:
                with socket.socket() as s:
                    s.bind((address, port))
            return port
        except OSError:
            continue
    raise RuntimeError("no port free on all of %s" % addresses)


def run(command, **kwargs):
    return subprocess.run(command, check=True, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          timeout=60, **kwargs)


def ensure_sudo_user(password):
    """The sudo user of the tests: made when missing, given PASSWORD, allowed
    every command through sudo with its password. Run again, it changes
    only the password."""
    if subprocess.run(["getent", "passwd", USER], stdout=subprocess.DEVNULL).returncode != 0:
        run(["useradd", "--system", "--no-create-home", "--home-dir", "/nonexistent", "--shell", "/bin/sh", USER])
    run(["chpasswd"], input="%s:%s\n" % (USER, password))
    rule = "%s ALL=(ALL:ALL) ALL\n" % USER
    current = None
    if os.path.exists(SUDOERS):
        with open(SUDOERS) as f:
            current = f.read()
    if current != rule:
        with open(SUDOERS + ".tmp", "w") as f:
            f.write(rule)
        os.chmod(SUDOERS + ".tmp", 0o440)
        run(["visudo", "-cf", SUDOERS + ".tmp"])
        os.replace(SUDOERS + ".tmp", SUDOERS)


class Sshd:
    """The suite's sshd: one listener, one address per server."""

    def __init__(self, count):
        self.addresses = ["127.0.0.%d" % (k + 2) for k in range(count)]
        self.port = free_port(self.addresses)
        shutil.rmtree(STATE, ignore_errors=True)
        os.makedirs(STATE)
        # Privilege separation needs it; the system's sshd makes it at boot.
        os.makedirs("/run/sshd", mode=0o755, exist_ok=True)
        self.host_key = os.path.join(STATE, "host_ed25519")
        self.client_key = os.path.join(STATE, "client_ed25519")
        for key in (self.host_key, self.client_key):
            run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "corvan-fleet-test", "-f", key])
        with open(self.client_key + ".pub") as f:
            public = f.read()
        self.authorized = os.path.join(STATE, "authorized_keys")
        with open(self.authorized, "w") as f:
            f.write(public)
        with open(self.host_key + ".pub") as f:
            host_public = " ".join(f.read().split()[:2])
        self.known_hosts = os.path.join(STATE, "known_hosts")
        with open(self.known_hosts, "w") as f:
            f.write("".join("[%s]:%d %s\n" % (a, self.port, host_public) for a in self.addresses))
        self.pid_file = os.path.join(STATE, "sshd.pid")
        self.log = os.path.join(STATE, "sshd.log")
        config = os.path.join(STATE, "sshd_config")
        with open(config, "w") as f:
            f.write("".join("ListenAddress %s:%d\n" % (a, self.port) for a in self.addresses))
            f.write("\n".join([
                "HostKey " + self.host_key,
                "PidFile " + self.pid_file,
                "AuthorizedKeysFile " + self.authorized,
                "AllowUsers root " + USER,
                "PermitRootLogin prohibit-password",
                "PubkeyAuthentication yes",
                "PasswordAuthentication no",
                "KbdInteractiveAuthentication no",
                "UsePAM no",
                # The state folder sits in a build tree whose modes are not
                # sshd's business.
                "StrictModes no",
                "MaxStartups 100",
                "MaxSessions 100",
                "LogLevel VERBOSE",
                "Subsystem sftp internal-sftp",
                "",
            ]))
        self.process = subprocess.Popen(["/usr/sbin/sshd", "-D", "-f", config, "-E", self.log],
                                        stdin=subprocess.DEVNULL)
        deadline = time.monotonic() + 30
        for address in self.addresses:
            while True:
                try:
                    socket.create_connection((address, self.port), timeout=1).close()
                    break
                except OSError:
                    if self.process.poll() is not None or time.monotonic() > deadline:
                        raise RuntimeError("sshd did not start; see %s" % self.log)
                    time.sleep(0.1)

    def descendants(self):
        children = {}
        for name in os.listdir("/proc"):
            if name.isdigit():
                try:
                    with open("/proc/%s/stat" % name) as f:
                        ppid = int(f.read().rsplit(")", 1)[1].split()[1])
                except (OSError, IndexError, ValueError):
                    continue
                children.setdefault(ppid, []).append(int(name))
        found, todo = [], [self.process.pid]
        while todo:
            pid = todo.pop()
            for child in children.get(pid, []):
                found.append(child)
                todo.append(child)
        return found

    def sessions(self, address):
        """The sshd processes serving connections to ADDRESS: those holding a
        TCP socket whose local end is ADDRESS and the suite's port."""
        octets = [int(o) for o in address.split(".")]
        local = "%02X%02X%02X%02X:%04X" % (octets[3], octets[2], octets[1], octets[0], self.port)
        inodes = set()
        with open("/proc/net/tcp") as f:
            for line in f.readlines()[1:]:
                fields = line.split()
                if fields[1] == local and fields[3] != "0A":  # not the listening socket
                    inodes.add("socket:[%s]" % fields[9])
        pids = []
        for pid in self.descendants():
            try:
                links = {os.readlink("/proc/%d/fd/%s" % (pid, fd)) for fd in os.listdir("/proc/%d/fd" % pid)}
                with open("/proc/%d/comm" % pid) as comm_file:
                    comm = comm_file.read().strip()
            except OSError:
                continue
            if comm == "sshd" and links & inodes:
                pids.append(pid)
        return pids

    def signal_sessions(self, address, number):
        pids = self.sessions(address)
        for pid in pids:
            os.kill(pid, number)
        return pids

    def stop(self):
        """Continues whatever was stopped, ends the listener and every
        session left, by process id."""
        pids = [self.process.pid] + self.descendants()
        for pid in pids:
            try:
                os.kill(pid, signal.SIGCONT)
            except ProcessLookupError:
                pass
        self.process.terminate()
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        for pid in pids[1:]:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass


SSHD = None
PASSWORD = None
REMOTE_TMP = {"root": os.path.join(STATE, "remote-tmp", "root"), USER: os.path.join(STATE, "remote-tmp", USER)}


def setUpModule():
    global SSHD, PASSWORD
    if os.geteuid() != 0:
        raise unittest.SkipTest("needs root: an sshd of its own and a sudo user")
    PASSWORD = secrets.token_urlsafe(12)
    ensure_sudo_user(PASSWORD)
    SSHD = Sshd(6)
    for user, folder in REMOTE_TMP.items():
        os.makedirs(folder, mode=0o700)
        shutil.chown(folder, user)


def tearDownModule():
    if SSHD is not None:
        SSHD.stop()


class SshFleet(fleet_test.Fleet):
    """Simulated servers reached over the suite's sshd; HOSTS: name ->
    (simulated server, extra inventory settings, who logs in)."""

    def __init__(self, name, hosts, settings=""):
        super().__init__(os.path.join("..", "fleet-ssh", name), {h: sim for h, (sim, _, _) in hosts.items()})
        self.address = {}
        lines = ["[corvan_servers]"]
        for k, (host, (_, extra, login)) in enumerate(hosts.items()):
            self.address[host] = SSHD.addresses[k]
            # Ansible's temporary folders on the "server" (the reboot
            # module's), one per account that makes them.
            if login == "root":
                who = "ansible_user=root ansible_remote_tmp=%s" % REMOTE_TMP["root"]
            else:
                who = ("ansible_user=%s ansible_become=true ansible_become_method=sudo ansible_remote_tmp=%s "
                       "ansible_become_password=%s" % (USER, REMOTE_TMP[USER],
                                                       PASSWORD if login == "sudo" else "wrong-" + PASSWORD))
            lines.append("%s ansible_host=%s corvan_work_dir=%s %s %s" % (
                host, SSHD.addresses[k], self.servers[host], who, extra))
        common = ("-F none -o UserKnownHostsFile=%s -o GlobalKnownHostsFile=/dev/null -o StrictHostKeyChecking=yes "
                  "-o IdentitiesOnly=yes" % SSHD.known_hosts)
        lines += ["", "[corvan_servers:vars]",
                  "ansible_connection=ssh",
                  "ansible_port=%d" % SSHD.port,
                  "ansible_ssh_private_key_file=%s" % SSHD.client_key,
                  "ansible_ssh_common_args='%s'" % common,
                  # Masters that outlive a rollout only briefly.
                  "ansible_ssh_args='-o ControlMaster=auto -o ControlPersist=5s'",
                  "ansible_timeout=3",
                  "ansible_python_interpreter=/usr/bin/python3",
                  "corvan_ssh_alive_interval=1",
                  "corvan_ssh_alive_count=3",
                  'corvan_tool_dirs=["%s"]' % os.path.join(BUILD, "vendor_sim"),
                  settings]
        with open(self.inventory, "w") as f:
            f.write("\n".join(lines) + "\n")

    def start(self, results, *options):
        """The rollout in the background; finish() waits for it."""
        cwd = os.path.join(self.root, "controller")
        os.makedirs(cwd, exist_ok=True)
        command = ["ansible-playbook", "-i", self.inventory, PLAYBOOK,
                   "-e", json.dumps({"corvan_results_dir": os.path.join(self.root, results),
                                     "corvan_records_dir": os.path.join(self.root, "records"),
                                     "corvan_package_dir": self.package})] + list(options)
        out = open(os.path.join(self.root, results + ".out"), "w+")
        # The suite's known-hosts file, checked.
        env = dict(os.environ, ANSIBLE_HOST_KEY_CHECKING="true")
        # A session of its own: a test can kill the controller whole.
        return subprocess.Popen(command, cwd=cwd, stdout=out, stderr=subprocess.STDOUT, text=True, env=env,
                                start_new_session=True), out

    def finish(self, started):
        process, out = started
        try:
            process.wait(timeout=ROLLOUT_LIMIT)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
            raise AssertionError("the rollout did not end within %d s" % ROLLOUT_LIMIT)
        out.seek(0)
        text = out.read()
        out.close()
        recap = {}
        for m in re.finditer(r"^(\S+)\s+: ok=(\d+)\s+changed=(\d+)\s+unreachable=(\d+)\s+failed=(\d+)", text, re.M):
            if m.group(1) != "localhost":
                recap[m.group(1)] = {"changed": int(m.group(3)), "failed": int(m.group(5))}
        return process.returncode, text, recap

    def run(self, results, *options, **_):
        return self.finish(self.start(results, *options))

    def wait_for(self, what, test):
        deadline = time.monotonic() + WAIT_LIMIT
        while not test():
            if time.monotonic() > deadline:
                raise AssertionError("waited %d s for %s" % (WAIT_LIMIT, what))
            time.sleep(0.2)

    def wait_for_burn_start(self, host):
        self.wait_for("a burn to start on %s" % host, lambda: self.burns(host))

    def wait_for_run_end(self, host):
        # The wrapper leaves the status in .corvan-fleet; the run script
        # moves it among the kept results.
        state = os.path.join(self.servers[host], ".corvan-fleet")
        self.wait_for("corvan to end on %s" % host,
                      lambda: os.path.exists(os.path.join(state, "status")) or glob.glob(os.path.join(state, "kept", "*", "status")))

    def results(self, name):
        return os.path.join(self.root, name)


def rows_of(results, host):
    return [r for r in summary(results)[1:] if r[0] == host]


class AccountsAndRebootsTest(fleet_test.NothingLeftRunning, unittest.TestCase):
    """One batch over ssh: root, the sudo user with the right password and
    with a wrong one, a refused folder, a server whose reboot never comes
    back. Each is judged on its own; the reboots are recorded."""

    @classmethod
    def setUpClass(cls):
        boot = os.path.join(STATE, "boot-")
        reboot_ok = " ".join([
            "corvan_reboot_command=\"/bin/sh -c 'echo $$ >%s{{ inventory_hostname }}'\"" % boot,
            "corvan_boot_time_command=\"cat %s{{ inventory_hostname }}\"" % boot])
        reboot_never = ("corvan_reboot_command=/bin/true corvan_boot_time_command=\"cat %snever\" "
                        "corvan_reboot_timeout=5" % boot)
        for name in ("a-root", "b-sudo", "e-never-back", "never"):
            with open(boot + name, "w") as f:
                f.write("first boot\n")
        cls.fleet = SshFleet("accounts", {
            "a-root": ([adapter(0, PSIDS[0], OLD)], reboot_ok, "root"),
            "b-sudo": ([adapter(0, PSIDS[1], OLD)], reboot_ok, "sudo"),
            "c-wrong-password": ([adapter(0, PSIDS[2], OLD)], "", "wrong"),
            "d-refused": ([adapter(0, PSIDS[3], OLD)], "", "root"),
            "e-never-back": ([adapter(0, PSIDS[4], OLD)], reboot_never, "root"),
        })
        os.chmod(cls.fleet.servers["d-refused"], 0o777)
        cls.status, cls.output, cls.recap = cls.fleet.run(
            "results", "-e", "corvan_serial=5", "-e", "corvan_max_fail_percentage=100", "-e", "corvan_reboot=true")
        cls.results = cls.fleet.results("results")

    def test_each_server_judged_alone(self):
        got = {h: outcome(self.results, h) for h in self.fleet.servers}
        self.assertEqual({h: (o["failed"], o["changed"]) for h, o in got.items()}, {
            "a-root": (False, True), "b-sudo": (False, True), "c-wrong-password": (True, False),
            "d-refused": (True, False), "e-never-back": (True, True)}, self.output)
        self.assertIn("Incorrect sudo password", got["c-wrong-password"]["error"])
        self.assertEqual({h: len(self.fleet.burns(h)) for h in self.fleet.servers},
                         {"a-root": 1, "b-sudo": 1, "c-wrong-password": 0, "d-refused": 0, "e-never-back": 1})
        self.assertEqual({h: r["failed"] for h, r in self.recap.items()},
                         {"a-root": 0, "b-sudo": 0, "c-wrong-password": 1, "d-refused": 1, "e-never-back": 1},
                         self.output)

    def test_the_refusal_reason_reaches_the_outcome(self):
        got = outcome(self.results, "d-refused")
        self.assertIn("refusing the work folder %s" % self.fleet.servers["d-refused"], got["error"])
        self.assertEqual(sorted(os.listdir(self.fleet.servers["d-refused"])), ["server.sim"])

    def test_reboots_recorded(self):
        self.assertEqual(reboots(self.results), {
            "a-root": "rebooted", "b-sudo": "rebooted", "c-wrong-password": "", "d-refused": "",
            "e-never-back": "reboot-failed"})
        never = outcome(self.results, "e-never-back")
        self.assertEqual((never["reboot"]["rebooted"], never["reboot"]["succeeded"]), (True, False))
        self.assertIn("reboot failed", never["error"])
        self.assertEqual(outcome(self.results, "a-root")["reboot"], {"rebooted": True, "succeeded": True,
                                                                     "error": None})
        with open(os.path.join(self.results, "summary.md")) as f:
            self.assertIn("5 server(s): 3 changed, 3 failed, 3 need a reboot. 2 rebooted, 1 reboot(s) failed.",
                          f.read())
        self.assertEqual(rows_of(self.results, "e-never-back"),
                         [["e-never-back", card(0), PSIDS[4], OLD, NEW, "upgrade", "flashed"]])


class DroppedConnectionTest(fleet_test.NothingLeftRunning, unittest.TestCase):
    """The sessions of a server are killed during its burn: the burn goes
    on, and the rollout collects its results once the server answers
    again."""

    def test_burn_outlives_the_connection(self):
        fleet = SshFleet("dropped", {
            "a-dropped": ([adapter(0, PSIDS[0], OLD), "fault sleep burn 4"], "", "root"),
            "b-mate": ([adapter(0, PSIDS[1], OLD)], "", "sudo"),
        })
        started = fleet.start("results", "-e", "corvan_serial=2")
        fleet.wait_for_burn_start("a-dropped")
        killed = SSHD.signal_sessions(fleet.address["a-dropped"], signal.SIGKILL)
        status, output, recap = fleet.finish(started)
        self.assertTrue(killed)
        self.assertEqual(status, 0, output)
        results = fleet.results("results")
        got = outcome(results, "a-dropped")
        self.assertEqual((got["failed"], got["changed"], got["exit_status"]), (False, True, 2), output)
        self.assertEqual(rows_of(results, "a-dropped"),
                         [["a-dropped", card(0), PSIDS[0], OLD, NEW, "upgrade", "flashed"]])
        self.assertEqual(outcome(results, "b-mate")["exit_status"], 2)
        self.assertEqual(len(fleet.burns("a-dropped")), 1)


class BusyServerTest(fleet_test.NothingLeftRunning, unittest.TestCase):
    """A second rollout meets a burn in progress: it touches nothing and
    records the server as busy; the first rollout ends as it would have."""

    def test_nothing_touched_while_a_burn_runs(self):
        # The burn outlasts the second rollout even on a loaded machine
        # (its start alone can take seconds): what the first run itself
        # changes would otherwise show as touched.
        fleet = SshFleet("busy", {"a-slow": ([adapter(0, PSIDS[0], OLD), "fault sleep burn 20"], "", "root")})
        first = fleet.start("first")
        fleet.wait_for_burn_start("a-slow")
        work = fleet.servers["a-slow"]

        def snapshot():
            found = {}
            for folder, _, files in os.walk(work):
                for name in files:
                    path = os.path.join(folder, name)
                    info = os.lstat(path)
                    found[os.path.relpath(path, work)] = (info.st_size, info.st_mtime_ns, info.st_ino)
            return found
        before = snapshot()
        status, output, recap = fleet.run("second")
        self.assertEqual(snapshot(), before)
        got = outcome(fleet.results("second"), "a-slow")
        self.assertTrue(got["failed"])
        self.assertTrue(got.get("busy"), got)
        self.assertIn("busy", got["error"])
        self.assertEqual([r[-1] for r in rows_of(fleet.results("second"), "a-slow")], ["busy"])
        self.assertEqual(recap["a-slow"]["failed"], 1, output)
        status, output, recap = fleet.finish(first)
        self.assertEqual(status, 0, output)
        self.assertEqual(rows_of(fleet.results("first"), "a-slow"),
                         [["a-slow", card(0), PSIDS[0], OLD, NEW, "upgrade", "flashed"]])


class HungServerTest(fleet_test.NothingLeftRunning, unittest.TestCase):
    """sshd, listener and session, stops answering during a burn: the
    rollout gives the server up after corvan_posix_reconnect instead of
    waiting for ever; the next rollout records the burn it could not
    collect."""

    def test_hung_server_then_the_next_rollout(self):
        fleet = SshFleet("hung", {"a-hung": ([adapter(0, PSIDS[0], OLD), "fault sleep burn 25"], "", "root")},
                         settings="corvan_posix_reconnect=8")
        started = fleet.start("first")
        fleet.wait_for_burn_start("a-hung")
        # A session lost this long after it opened is one that was open (a
        # refused connection fails within ansible_timeout).
        time.sleep(2)
        stopped = [SSHD.process.pid] + SSHD.signal_sessions(fleet.address["a-hung"], signal.SIGSTOP)
        os.kill(SSHD.process.pid, signal.SIGSTOP)
        try:
            status, output, recap = fleet.finish(started)
        finally:
            for pid in stopped:
                os.kill(pid, signal.SIGCONT)
        self.assertNotEqual(status, 0, output)
        got = outcome(fleet.results("first"), "a-hung")
        self.assertTrue(got["failed"])
        self.assertIn("did not answer again within 8 s", got["error"])
        self.assertEqual(rows_of(fleet.results("first"), "a-hung"), [["a-hung", "", "", "", "", "", "error"]])

        fleet.wait_for_run_end("a-hung")
        status, output, recap = fleet.run("second")
        self.assertEqual(status, 0, output)
        got = outcome(fleet.results("second"), "a-hung")
        self.assertEqual((got["failed"], got["changed"], got["reboot_required"]), (False, True, True), output)
        self.assertEqual(got["earlier_run"]["exit_status"], 2)
        self.assertEqual([(b["adapter"], b["status"]) for b in got["earlier_run"]["burns"]], [(card(0), 0)])
        self.assertEqual(rows_of(fleet.results("second"), "a-hung"),
                         [["a-hung", card(0), PSIDS[0], NEW, NEW, "rewrite", "flashed"]])
        self.assertEqual(len(fleet.burns("a-hung")), 1)



class KilledControllerTest(fleet_test.NothingLeftRunning, unittest.TestCase):
    """The controller is killed after a server answered, before the batch
    was judged: the server kept the run's results, the next rollout records
    the flash (changed, a reboot needed), and the one after it records
    nothing again."""

    def test_no_flash_lost(self):
        fleet = SshFleet("killed", {
            "a-answered": ([adapter(0, PSIDS[0], OLD)], "", "root"),
            # Keeps the batch's judgement waiting.
            "b-slow": ([adapter(0, PSIDS[1], OLD), "fault sleep burn 8"], "", "root"),
        })
        started = fleet.start("first", "-e", "corvan_serial=2")
        kept = os.path.join(fleet.servers["a-answered"], ".corvan-fleet", "kept", "*", "status")
        fleet.wait_for("a-answered's run to be kept", lambda: glob.glob(kept))
        fleet.wait_for_burn_start("b-slow")
        # The run script has answered once it kept the run; give its output
        # the time to reach the controller, then kill the controller.
        time.sleep(1)
        process, out = started
        os.killpg(process.pid, signal.SIGKILL)
        process.wait()
        out.close()
        self.assertFalse(os.path.exists(os.path.join(fleet.results("first"), "a-answered", "outcome.json")))
        fleet.wait_for_run_end("b-slow")
        status, output, recap = fleet.run("second", "-e", "corvan_serial=2")
        got = outcome(fleet.results("second"), "a-answered")
        self.assertEqual([(b["adapter"], b["status"]) for b in got["earlier_run"]["burns"]], [(card(0), 0)], output)
        self.assertEqual((got["changed"], got["reboot_required"], got["failed"]), (True, True, False), output)
        self.assertEqual(len(fleet.burns("a-answered")), 1)
        self.assertTrue(outcome(fleet.results("second"), "b-slow")["changed"], output)
        # Recorded once: the next rollout finds nothing earlier.
        fleet.run("third", "-e", "corvan_serial=2")
        for host in ("a-answered", "b-slow"):
            got = outcome(fleet.results("third"), host)
            self.assertNotIn("earlier_run", got)
            self.assertFalse(got["changed"])


class TwoRolloutsTest(fleet_test.NothingLeftRunning, unittest.TestCase):
    """Two rollouts start at once with a large package: one runs, the other
    records the server busy and touches nothing, and no later rollout finds
    a phantom earlier run."""

    def test_one_rollout_at_a_time(self):
        fleet = SshFleet("two", {"a-both": ([adapter(0, PSIDS[0], OLD), "fault sleep burn 8"], "", "root")})
        with open(os.path.join(fleet.package, "large.bin"), "wb") as f:
            f.write(os.urandom(32 * 1024 * 1024))
        started = [fleet.start(name) for name in ("one", "two")]
        for run in started:
            status, output, recap = fleet.finish(run)
        got = {name: outcome(fleet.results(name), "a-both") for name in ("one", "two")}
        busy = [name for name, o in got.items() if o.get("busy")]
        self.assertEqual(len(busy), 1, got)
        ran = got["two" if busy == ["one"] else "one"]
        self.assertEqual((ran["failed"], ran["changed"], ran["exit_status"]), (False, True, 2), ran)
        self.assertEqual(len(fleet.burns("a-both")), 1)
        status, output, recap = fleet.run("three")
        got = outcome(fleet.results("three"), "a-both")
        self.assertNotIn("earlier_run", got)
        self.assertEqual((got["failed"], got["changed"]), (False, False), output)


class LinuxServerTest(fleet_test.NothingLeftRunning, unittest.TestCase):
    """corvan built for Linux servers (make linux) rolled out over ssh, on a
    server whose simulated tools speak the Linux tools' forms: one adapter
    listed through both its devices, one through its configuration device
    only. That corvan writes /var/log, /run and /var/lib, which belong to
    this machine: the package's corvan runs it with those folders of its
    own under the work folder (scripts/private-folders.sh), and the
    inventory names its log and lock there, as a Linux server's inventory
    names /var/log/corvan.log and /run/corvan.lock."""

    def test_linux_build_rolls_out_with_device_paths(self):
        linux_build = os.environ.get("FLEET_LINUX_BUILD_DIR")
        if not linux_build:
            self.skipTest("FLEET_LINUX_BUILD_DIR names no build of corvan for Linux servers (make check-fleet)")
        direct, config, config_only = ("/dev/mst/mt4099_pci_cr0", "/dev/mst/mt4099_pciconf0",
                                       "/dev/mst/mt4117_pciconf0")
        fleet = SshFleet("linux", {"a-linux": ([
            "form linux",
            "adapter %s also=%s psid=%s fw=%s devid=4099" % (direct, config, PSIDS[0], OLD),
            "adapter %s psid=%s fw=%s devid=4117" % (config_only, PSIDS[1], NEW),
        ], "corvan_log_name=root/var/log/corvan.log corvan_lock_name=root/run/corvan.lock", "root")})
        program = os.path.join(fleet.package, "corvan")
        with open(program, "w") as f:
            f.write('#!/bin/sh\nexec %s root /var/log /run /var/lib -- %s "$@"\n' % (
                os.path.join(REPO, "scripts", "private-folders.sh"), os.path.join(linux_build, "corvan")))
        os.chmod(program, 0o755)
        status, output, recap = fleet.run("results")
        self.assertEqual(status, 0, output)
        results = fleet.results("results")
        got = outcome(results, "a-linux")
        self.assertEqual((got["failed"], got["changed"], got["exit_status"]), (False, True, 2), output)
        rows = rows_of(results, "a-linux")
        self.assertEqual([r[1] for r in rows], [direct, config_only], output)
        self.assertIn(["a-linux", direct, PSIDS[0], OLD, NEW, "upgrade", "flashed"], rows)
        burns = fleet.burns("a-linux")
        self.assertEqual(len(burns), 1, burns)
        self.assertTrue(burns[0].startswith("ravuvido [-d] [%s] " % direct), burns)
        with open(os.path.join(results, "a-linux", "corvan.log")) as f:
            self.assertIn("] [1] %s\n" % direct, f.read())


if __name__ == "__main__":
    unittest.main(verbosity=2)
