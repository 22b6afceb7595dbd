"""The daemon's start on the launcher road: nothing it holds within reach of
the run-as account at any moment, a hang-up of the launcher's terminal
survived, the reader named in `ps`, and a loading that hangs ended."""
import fcntl
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import termios
import threading
import time
import unittest

from certs import make_ca, make_cert
from harness import BIN, WAIT, AccountDir, TempDir, echo_round_trip, EchoServer, free_port, listening, \
    wait_read, wait_until

ROOT = os.geteuid() == 0
HERE = os.path.dirname(os.path.abspath(__file__))
STARTED = b"SUCCESS: Start successfully.\n"
RELOADED = b"SUCCESS: Reload successfully.\n"
FAILED = b"WARNING: Reload failed; the running configuration stays.\n"
# For what runs as another account: the test's own Python may lie where that
# account cannot go.
SYSTEM_PYTHON = "/usr/bin/python3" if os.access("/usr/bin/python3", os.X_OK) else sys.executable


def running(pid):
    """Whether the process runs (a zombie does not)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def end(pid):
    """Ends a process of the test's by its ID and waits until it has gone."""
    if running(pid):
        os.kill(pid, signal.SIGKILL)
    wait_until(lambda: not running(pid), "process %d to end" % pid)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def processes_of(binary):
    """The processes running `binary` (their command line begins with its path)."""
    found = []
    for name in os.listdir("/proc"):
        try:
            with open("/proc/%s/cmdline" % name, "rb") as f:
                if f.read().startswith(binary.encode()):
                    found.append(int(name))
        except (OSError, ValueError):
            continue
    return found


def tls_config(tmp, port, backend_port, **top):
    """A TLS tunnel whose key only root may read: the hand-over carries it."""
    make_ca(tmp.path)
    make_cert(tmp.path, "server")
    os.chmod(os.path.join(tmp.path, "server.key"), 0o600)
    return tmp.write("c.json", json.dumps(dict(top, tunnels=[
        {"listen": {"address": "127.0.0.1", "port": port,
                    "certs": [{"cert": "server.crt", "key": "server.key"}]},
         "connect": {"address": "127.0.0.1", "port": backend_port}}])))


class Racer:
    """racer.py running as the account of `tmp` against its binary; collects
    what it reports."""

    def __init__(self, tmp):
        script = shutil.copy(os.path.join(HERE, "racer.py"), tmp.path)
        os.chmod(script, 0o644)
        self.proc = subprocess.Popen([SYSTEM_PYTHON, script, tmp.binary], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, preexec_fn=tmp.become, cwd=tmp.path)
        self.lines = []
        self.thread = threading.Thread(target=self._collect, daemon=True)
        self.thread.start()
        wait_until(lambda: b"READY" in self.lines, "the racer to watch")

    def _collect(self):
        for line in self.proc.stdout:
            self.lines.append(line.strip())

    def hits(self):
        return [line for line in self.lines if line.startswith(b"HIT")]

    def watched(self):
        return {int(line.split()[1]) for line in self.lines if line.startswith(b"WATCH")}

    def close(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(WAIT)
        finally:
            end(self.proc.pid)
            self.thread.join(WAIT)
            self.proc.stdout.close()


@unittest.skipUnless(ROOT, "the launcher road needs root to switch accounts")
class OutOfReach(unittest.TestCase):
    STARTS = 200

    def setUp(self):
        self.tmp = AccountDir()
        self.tmp.__enter__()
        self.addCleanup(self.tmp.__exit__, None, None, None)
        self.racer = Racer(self.tmp)
        self.addCleanup(self.racer.close)

    def start_by_launcher(self, path):
        """One start on the launcher road, to the daemon's start message; gives
        the daemon's process ID."""
        out, err = os.path.join(self.tmp.path, "out"), os.path.join(self.tmp.path, "err")
        with open(out, "wb") as o, open(err, "wb") as e:
            launcher = subprocess.run([self.tmp.binary, "--mono", "--show-pid", "--config", path],
                                      stdin=subprocess.DEVNULL, stdout=o, stderr=e, timeout=WAIT)
        self.assertEqual(launcher.returncode, 0, read(err))
        pid = int(wait_until(lambda: re.search(rb"WireCloak PID: (\d+)\n", read(out)), "the daemon's ID",
                             detail=lambda: "stdout: %r" % read(out)).group(1))
        self.addCleanup(end, pid)
        wait_until(lambda: STARTED in read(err), "the start", detail=lambda: "stderr: %r" % read(err))
        return pid

    def planted_start(self, config):
        """The old order, planted: the daemon started as the account itself,
        its hand-over a memory file given to the account."""
        fd = os.memfd_create("handover")
        os.write(fd, config.encode())
        os.fchown(fd, self.tmp.uid, self.tmp.gid)
        try:
            # Put in place at descriptor 3 by a trampoline (a shell takes
            # single-digit descriptors only).
            place = "import os, sys; os.dup2(int(sys.argv[1]), 3); os.execv(sys.argv[2], sys.argv[2:])"
            proc = subprocess.Popen([SYSTEM_PYTHON, "-c", place, str(fd), self.tmp.binary, "--daemon", "--mono",
                                     "--config", "/dev/fd/3"], stdin=subprocess.DEVNULL,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, pass_fds=(fd,),
                                    preexec_fn=self.tmp.become)
        finally:
            os.close(fd)
        try:
            # The planted record names files it does not carry, so its tunnel
            # fails on a worker, whose message may come before the start's.
            said = []
            while STARTED not in said and len(said) < 3:
                said.append(proc.stderr.readline())
                if not said[-1]:
                    break
            self.assertIn(STARTED, said)
        finally:
            proc.kill()
            proc.wait(WAIT)
            proc.stderr.close()
        return proc.pid

    def test_no_way_in_across_starts_and_the_old_order_caught(self):
        with EchoServer() as backend:
            port = free_port()
            path = tls_config(self.tmp, port, backend.port, user="nobody", group="nogroup")
            began = time.monotonic()
            for _ in range(self.STARTS):
                pid = self.start_by_launcher(path)
                wait_until(lambda: pid in self.racer.watched(), "the racer to go after %d" % pid)
                # The reader's socket too, once the daemon runs: it answers
                # the daemon alone.
                os.kill(pid, signal.SIGHUP)
                os.kill(pid, signal.SIGTERM)
                wait_until(lambda: not running(pid), "the daemon to end")
            per_start = (time.monotonic() - began) / self.STARTS
            self.assertEqual(self.racer.hits(), [], "%.3f s per start" % per_start)
            wait_until(lambda: not [p for p in processes_of(self.tmp.binary)], "the readers to end")

            # The same racer catches the old order. Blanks after the record
            # (4 MiB: some 50 ms of reading) hold its window open long enough
            # for a racer in Python.
            with open(path) as f:
                planted = f.read() + " " * (4 << 20)
            for tries in range(1, 21):
                self.planted_start(planted)
                if self.racer.hits():
                    break
            self.assertTrue(self.racer.hits(), "the racer never caught the old order")
            print("\n%.3f s per start; the old order caught at try %d: %s" %
                  (per_start, tries, sorted({h.split()[1].decode() for h in self.racer.hits()})), file=sys.stderr)


@unittest.skipUnless(ROOT and shutil.which("setpriv"), "needs root and setpriv")
class Capabilities(unittest.TestCase):
    def test_the_daemon_holds_the_ambient_capability_alone(self):
        """As under the systemd unit: the daemon switches account itself,
        where no-setuid-fixup keeps every capability of the launcher's."""
        with AccountDir() as tmp:
            path = tmp.write("c.json", json.dumps({"user": "nobody", "tunnels": []}))
            out = os.path.join(tmp.path, "out")
            unit = ["setpriv", "--securebits", "+no_setuid_fixup",
                    "--bounding-set", "-all,+setuid,+setgid,+chown,+net_bind_service",
                    "--inh-caps", "+net_bind_service", "--ambient-caps", "+net_bind_service"]
            with open(out, "wb") as o:
                self.assertEqual(subprocess.run(unit + [tmp.binary, "--mono", "--show-pid", "--config", path],
                                                stdin=subprocess.DEVNULL, stdout=o, timeout=WAIT).returncode, 0)
            pid = int(wait_until(lambda: re.search(rb"WireCloak PID: (\d+)\n", read(out)), "the ID").group(1))
            self.addCleanup(end, pid)
            with open("/proc/%d/status" % pid) as f:
                status = dict(line.rstrip("\n").split(":\t", 1) for line in f if ":\t" in line)
            bind_service = "%016x" % (1 << 10)
            self.assertEqual([status[k] for k in ("CapPrm", "CapEff", "CapAmb")], [bind_service] * 3)
            self.assertEqual(status["Uid"].split(), [str(tmp.uid)] * 4)


def as_session_leader():
    """For preexec_fn: the terminal on standard input becomes the controlling
    terminal of the new session, as a login shell's is."""
    fcntl.ioctl(0, termios.TIOCSCTTY, 0)


@unittest.skipUnless(ROOT, "the launcher road needs root to switch accounts")
class HangUp(unittest.TestCase):
    STARTS = 10

    def test_the_daemon_survives_its_terminal(self):
        """The launcher leads a terminal's session and ends right after the
        start: the kernel sends the terminal's foreground process group, the
        daemon's, SIGHUP. Blocked from the daemon's first instruction, it
        reloads once, later."""
        with AccountDir() as tmp, EchoServer() as backend:
            port = free_port()
            path = tmp.write("c.json", json.dumps({"user": "nobody", "group": "nogroup", "tunnels": [
                {"listen": {"address": "127.0.0.1", "port": port},
                 "connect": {"address": "127.0.0.1", "port": backend.port}}]}))
            for start in range(self.STARTS):
                master, slave = os.openpty()
                try:
                    launcher = subprocess.Popen([tmp.binary, "--mono", "--show-pid", "--config", path],
                                                stdin=slave, stdout=slave, stderr=slave, start_new_session=True,
                                                preexec_fn=as_session_leader)
                    self.assertEqual(launcher.wait(WAIT), 0)
                    seen = wait_read(master, lambda text: RELOADED.replace(b"\n", b"\r\n") in text,
                                     "the daemon's reload")
                    pid = int(re.search(rb"WireCloak PID: (\d+)\r\n", seen).group(1))
                    self.addCleanup(end, pid)
                    self.assertEqual(os.getpgid(pid), launcher.pid, "it stays in the launcher's group")
                    wait_until(lambda: listening(port), "the daemon's listener")
                    self.assertEqual(echo_round_trip(port, b"after the hang-up"), b"after the hang-up")
                    time.sleep(0.2)  # room for a second reload that must not come
                    seen += wait_read(master, lambda text: True, "the rest")
                    self.assertEqual(seen.count(RELOADED.replace(b"\n", b"\r\n")), 1, seen)
                    os.kill(pid, signal.SIGTERM)
                    wait_until(lambda: not running(pid), "the daemon to end")
                finally:
                    os.close(slave)
                    os.close(master)


def ps(field, pid):
    """What `ps` shows of a process in one of its fields."""
    return subprocess.run(["ps", "-o", field + "=", "-p", str(pid)], capture_output=True, timeout=WAIT,
                          check=True).stdout.decode().strip()


@unittest.skipUnless(ROOT, "the launcher road needs root to switch accounts")
class ReaderName(unittest.TestCase):
    def test_ps_tells_reader_daemon_and_launcher_apart(self):
        with AccountDir() as tmp:
            path = tmp.write("c.json", json.dumps({"user": "nobody", "tunnels": []}))
            out = os.path.join(tmp.path, "out")
            # The name takes a word of its own where the arguments leave room
            # for it; else it runs on into the environment's (the launcher
            # then finds wirecloak.json beside the executable).
            shutil.copy(path, os.path.join(tmp.path, "wirecloak.json"))
            cases = [(["--mono", "--show-pid", "--config", path], "--mono --show-pid"), (["--show-pid"], "--show-pid")]
            for args, passed_on in cases:
                with self.subTest(args=args):
                    with open(out, "wb") as o:
                        self.assertEqual(subprocess.run([tmp.binary] + args, stdin=subprocess.DEVNULL, stdout=o,
                                                        stderr=subprocess.DEVNULL, timeout=WAIT).returncode, 0)
                    daemon = int(wait_until(lambda: re.search(rb"PID: (?:\x1b\[[0-9;]*m)*(\d+)", read(out)),
                                            "the daemon's ID").group(1))
                    self.addCleanup(end, daemon)
                    reader = wait_until(lambda: [p for p in processes_of(tmp.binary) if p != daemon],
                                        "the reader")[0]
                    self.addCleanup(end, reader)
                    self.assertEqual((ps("comm", reader), ps("args", reader)),
                                     ("wirecloak-rdr", "%s (reload reader)" % tmp.binary))
                    self.assertEqual((ps("comm", daemon), ps("args", daemon)),
                                     ("wirecloak", "%s --daemon --config /dev/fd/3 %s" % (tmp.binary, passed_on)))
                    os.kill(daemon, signal.SIGTERM)
                    wait_until(lambda: not running(reader), "the reader to end with the daemon")


class HungLoading(unittest.TestCase):
    """A reload whose loading never ends (its configuration includes a named
    pipe that nobody writes) fails once the loading's time is up; the next
    reload works. The limit is shortened for the test."""

    def test_the_loading_is_ended_and_the_reload_fails(self):
        roads = [("foreground", TempDir)] + ([("launcher", AccountDir)] if ROOT else [])
        for road, where in roads:
            with self.subTest(road), where() as d, EchoServer() as backend:
                port, later = free_port(), free_port()
                top = {"user": "nobody", "group": "nogroup"} if road == "launcher" else {}

                def tunnels(listen):
                    return json.dumps(dict(top, tunnels=[{"listen": {"address": "127.0.0.1", "port": listen},
                                                          "connect": {"address": "127.0.0.1",
                                                                      "port": backend.port}}]))
                path = d.write("wirecloak.json", tunnels(port))
                binary = getattr(d, "binary", BIN)
                err = tempfile.TemporaryFile()
                out = tempfile.TemporaryFile()
                args = [binary, "--mono", "--show-pid", "--config", path] + (["--foreground"] * (road == "foreground"))
                proc = subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                        env={"PATH": os.environ["PATH"], "WIRECLOAK_TEST_LOAD_LIMIT": "1"},
                                        start_new_session=True)
                self.addCleanup(end, proc.pid)

                def said():
                    err.seek(0)
                    return err.read()

                def told(what):
                    out.seek(0)
                    return re.search(what, out.read())
                pid = int(wait_until(lambda: told(rb"WireCloak PID: (\d+)\n"), "the ID").group(1))
                self.addCleanup(end, pid)
                wait_until(lambda: listening(port), "the listener")
                os.mkfifo(os.path.join(d.path, "slow.json"))
                d.write("wirecloak.json", "{\n%slow.json\n}")
                began = time.monotonic()
                os.kill(pid, signal.SIGHUP)
                wait_until(lambda: FAILED in said(), "the failed reload", timeout=WAIT)
                self.assertGreaterEqual(time.monotonic() - began, 1)
                self.assertEqual(said(), STARTED + FAILED +
                                 b"         Error: the loading process took longer than 1 s and was ended.\n")
                self.assertTrue(listening(port))

                d.write("wirecloak.json", tunnels(later))
                os.kill(pid, signal.SIGHUP)
                wait_until(lambda: RELOADED in said(), "the next reload",
                           detail=lambda: "stderr: %r" % said())
                self.assertTrue(listening(later))
                os.kill(pid, signal.SIGTERM)
                wait_until(lambda: not running(pid), "the tunnels to end")
                err.close()
                out.close()


if __name__ == "__main__":
    unittest.main()
