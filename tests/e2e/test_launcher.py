"""The launcher road: the daemon process under the run-as account, fed through
an in-memory hand-over that never touches the file system."""
import json
import os
import re
import signal
import socket
import ssl
import subprocess
import unittest

from certs import encrypt_key, make_ca, make_cert
from harness import (VERSION_MONO, AccountDir, EchoServer, aborted, echo_round_trip, free_port, listening,
                     run, wait_read, wait_until)

ROOT = os.geteuid() == 0


def proc_status(pid):
    with open("/proc/%d/status" % pid) as f:
        return dict(line.rstrip("\n").split(":\t", 1) for line in f if ":\t" in line)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def running(pid):
    """Whether the process still runs. One that has ended stays a zombie
    until its parent reaps it, and the new parent of an orphan (a daemon
    process) may take its time."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


@unittest.skipUnless(ROOT, "the launcher road needs root to switch accounts")
class Launcher(unittest.TestCase):
    def setUp(self):
        # The daemon process runs as nobody: a copy of the binary it can reach.
        self.tmp = AccountDir().__enter__()
        self.tmpdir = os.path.join(self.tmp.path, "t")
        os.mkdir(self.tmpdir, 0o1777)
        os.chmod(self.tmpdir, 0o1777)
        self.pids = []

    def tearDown(self):
        for pid in self.pids:
            if running(pid):
                os.kill(pid, signal.SIGKILL)
        self.tmp.__exit__(None, None, None)

    def config(self, **top):
        return self.tmp.write("c.json", json.dumps(top))

    def test_daemon_runs_as_the_account_and_serves(self):
        with EchoServer() as backend:
            port = free_port()
            path = self.config(user="nobody", group="nogroup", tunnels=[
                {"listen": {"address": "127.0.0.1", "port": port},
                 "connect": {"address": "127.0.0.1", "port": backend.port}}])
            out_path = os.path.join(self.tmp.path, "out")
            err_path = os.path.join(self.tmp.path, "err")
            spare = open(os.path.join(self.tmp.path, "spare"), "w")
            with open(out_path, "wb") as out, open(err_path, "wb") as err:
                launcher = subprocess.run(
                    [self.tmp.binary, "--mono", "--show-pid", "--config", path],
                    stdout=out, stderr=err, stdin=subprocess.DEVNULL, timeout=30,
                    env={"PATH": os.environ["PATH"], "TMPDIR": self.tmpdir}, pass_fds=(spare.fileno(),))
            spare.close()
            self.assertEqual(launcher.returncode, 0)
            wait_until(lambda: b"SUCCESS: Start successfully.\n" in read(err_path), "the start message",
                       detail=lambda: "standard error: %r" % read(err_path))
            text = read(out_path)
            match = re.search(rb"\nWireCloak PID: (\d+)\n", text)
            self.assertIsNotNone(match, text)
            pid = int(match.group(1))
            self.pids.append(pid)
            self.assertTrue(text.startswith(VERSION_MONO + b"\n\n"), text)

            status = proc_status(pid)
            self.assertEqual(status["Uid"].split(), [str(self.tmp.uid)] * 4)
            self.assertEqual(status["Gid"].split(), [str(self.tmp.gid)] * 4)
            self.assertNotIn("0", status["Groups"].split())
            # No core file of the process that holds the keys; not dumpable,
            # its /proc files belong to root.
            self.assertRegex(read("/proc/%d/limits" % pid), rb"\nMax core file size +0 +0 ")
            self.assertEqual(os.stat("/proc/%d/status" % pid).st_uid, 0)
            self.assertEqual(os.listdir(self.tmpdir), [])
            links = [os.readlink("/proc/%d/fd/%s" % (pid, fd)) for fd in os.listdir("/proc/%d/fd" % pid)]
            self.assertFalse([l for l in links if "spare" in l or "memfd" in l], links)

            # "Start successfully." may come before the listener is open.
            wait_until(lambda: listening(port), "the daemon's listener")
            self.assertEqual(echo_round_trip(port, b"through the daemon"), b"through the daemon")
            os.kill(pid, signal.SIGTERM)
            wait_until(lambda: not running(pid), "the daemon process to end")

    def test_typed_pass_phrase_reaches_the_daemon(self):
        d = self.tmp.path
        make_ca(d)
        make_cert(d, "server")
        encrypt_key(d, "server.key", "enc.key", "aes256", "typed secret")
        for name in ("server.key", "enc.key", "ca.key"):
            os.chmod(os.path.join(d, name), 0o600)  # only the launcher reads them
        with EchoServer() as backend:
            port = free_port()
            path = self.config(user="nobody", tunnels=[
                {"listen": {"address": "127.0.0.1", "port": port,
                            "certs": [{"cert": "server.crt", "key": "enc.key"}]},
                 "connect": {"address": "127.0.0.1", "port": backend.port}}])
            out_path = os.path.join(d, "out")
            master, slave = os.openpty()
            try:
                with open(out_path, "wb") as out:
                    launcher = subprocess.Popen(
                        [self.tmp.binary, "--mono", "--show-pid", "--config", path], stdin=slave,
                        stdout=out, stderr=slave, env={"PATH": os.environ["PATH"]},
                        start_new_session=True)
                wait_read(master, lambda seen: b"Enter enc.key pass phrase: " in seen, "the pass phrase prompt")
                os.write(master, b"typed secret\n")
                self.assertEqual(launcher.wait(timeout=30), 0)
            finally:
                os.close(slave)
                os.close(master)
            match = wait_until(lambda: re.search(rb"\nWireCloak PID: (\d+)\n", read(out_path)),
                               "the daemon's process ID", detail=lambda: "standard output: %r" % read(out_path))
            pid = int(match.group(1))
            self.pids.append(pid)
            wait_until(lambda: listening(port), "the daemon's listener")
            ctx = ssl.create_default_context(cafile=os.path.join(d, "ca.crt"))
            with ctx.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=10),
                                 server_hostname="localhost") as s:
                s.sendall(b"over TLS with a typed pass phrase")
                self.assertEqual(s.recv(100), b"over TLS with a typed pass phrase")
            os.kill(pid, signal.SIGTERM)
            wait_until(lambda: not running(pid), "the daemon process to end")

    def test_unknown_accounts(self):
        cases = [({"user": "no-such-user-wc"}, "Failed to get user no-such-user-wc information.",
                  "user: unknown user no-such-user-wc"),
                 ({"user": "nobody", "group": "no-such-group-wc"}, "Failed to get user nobody information.",
                  "group: unknown group no-such-group-wc")]
        for top, message, error in cases:
            path = self.config(tunnels=[], **top)
            for mode in ([], ["--foreground"]):
                self.assertEqual(run(mode + ["--mono", "--config", path], binary=self.tmp.binary),
                                 (4, VERSION_MONO + b"\n\n", aborted(message, error)), mode)


if __name__ == "__main__":
    unittest.main()
