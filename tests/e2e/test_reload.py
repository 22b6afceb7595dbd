"""Reloading in place (SIGHUP): certificates rotate under load without a
failed or reset connection, a broken configuration changes nothing and says
why, tunnels are added, removed and changed by their listen address, the
launcher road reads root's keys through the reader it left behind, typed pass
phrases serve again, and the service manager hears of it all."""
import hashlib
import json
import os
import random
import re
import shutil
import signal
import socket
import ssl
import subprocess
import tempfile
import threading
import time
import unittest

from certs import encrypt_key, make_ca, make_cert
from harness import (BIN, WAIT, AccountDir, Backend, TempDir, free_port, listening, tunnel_name,
                     wait_read, wait_until)

ROOT = os.geteuid() == 0
RELOADED = b"SUCCESS: Reload successfully.\n"
FAILED = b"WARNING: Reload failed; the running configuration stays.\n"
GENERATIONS = 11  # the certificate of the start and one per reload


def running(pid):
    """Whether the process runs (a zombie that its new parent has not reaped
    yet does not)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def proc_status(pid):
    with open("/proc/%d/status" % pid) as f:
        return dict(line.rstrip("\n").split(":\t", 1) for line in f if ":\t" in line)


def listening_inode(port):
    """The inode of the socket that listens on the TCP port, or None."""
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            for row in f.readlines()[1:]:
                fields = row.split()
                if fields[3] == "0A" and int(fields[1].rsplit(":", 1)[1], 16) == port:
                    return fields[9]
    return None


def fingerprint(der):
    return hashlib.sha256(der).hexdigest()


class Material:
    """A CA, a certificate of each generation ("g0.crt", "g0.key", ...) and
    the files the configuration names (server.crt, server.key), replaced as
    certificates are rotated: written beside, then renamed into place."""

    def __init__(self, d, key_mode=0o644):
        self.dir, self.key_mode = d, key_mode
        make_ca(d)
        self.prints = []
        for gen in range(GENERATIONS):
            make_cert(d, "g%d" % gen)
            with open(self.path("g%d.crt" % gen)) as f:
                self.prints.append(fingerprint(ssl.PEM_cert_to_DER_cert(f.read())))
        self.context = ssl.create_default_context(cafile=self.path("ca.crt"))

    def path(self, name):
        return os.path.join(self.dir, name)

    def install(self, cert, key=None):
        """Puts g<N>.crt (or any file) in the place of server.crt, and its key
        (or `key`) in the place of server.key."""
        key = key or cert.replace(".crt", ".key")
        for source, target, mode in ((cert, "server.crt", 0o644), (key, "server.key", self.key_mode)):
            shutil.copyfile(self.path(source), self.path(target + ".new"))
            os.chmod(self.path(target + ".new"), mode)
            os.rename(self.path(target + ".new"), self.path(target))

    def generation(self, der):
        return self.prints.index(fingerprint(der))

    def served(self, port):
        """The generation of the certificate a new connection is shown."""
        with socket.create_connection(("127.0.0.1", port), timeout=WAIT) as raw:
            with self.context.wrap_socket(raw, server_hostname="localhost") as tls:
                return self.generation(tls.getpeercert(binary_form=True))


def tls_listen(port, **extra):
    return {"address": "127.0.0.1", "port": port,
            "certs": [{"cert": "server.crt", "key": "server.key"}], **extra}


def plain_listen(port):
    return {"address": "127.0.0.1", "port": port}


def connect_to(backend, **extra):
    return {"address": "127.0.0.1", "port": backend.port, "timeout": 5, **extra}


class Running:
    """wirecloak running the tunnels of the configuration file at `path`, in
    the foreground, as a daemon started by hand, or on the launcher road (the
    process that runs the tunnels, known by --show-pid, is then the daemon
    process). Standard output goes to a file; standard error is collected, or
    left to `stderr`."""

    def __init__(self, test, path, road="foreground", binary=BIN, env=None, stdin=subprocess.DEVNULL,
                 stderr=subprocess.PIPE):
        self.road = road
        self.out = tempfile.TemporaryFile()
        args = [binary, "--mono", "--show-pid", "--config", path]
        if road != "launcher":
            args.append("--" + road)
        base = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": "/nonexistent-home"}
        self.proc = subprocess.Popen(args, stdin=stdin, stdout=self.out, stderr=stderr,
                                     env={**base, **(env or {})}, start_new_session=True)
        self.err = bytearray()
        self.lock = threading.Lock()
        self.reader = None
        if stderr == subprocess.PIPE:
            self.reader = threading.Thread(target=self._collect, daemon=True)
            self.reader.start()
        self._pid = None
        test.addCleanup(self.close)

    @property
    def pid(self):
        """The process that runs the tunnels, once it has said so."""
        if self._pid is None:
            match = wait_until(lambda: re.search(rb"\nWireCloak PID: (\d+)\n", self.stdout()),
                               "the process ID of the tunnels", detail=lambda: "stdout: %r" % self.stdout())
            self._pid = int(match.group(1))
        return self._pid

    def _collect(self):
        while True:
            chunk = os.read(self.proc.stderr.fileno(), 65536)
            if not chunk:
                return
            with self.lock:
                self.err += chunk

    def stdout(self):
        self.out.seek(0)
        return self.out.read()

    def stderr(self):
        with self.lock:
            return bytes(self.err)

    def wait_stderr(self, needle, count=1, timeout=WAIT):
        wait_until(lambda: self.stderr().count(needle) >= count, "%r %d times" % (needle, count),
                   timeout=timeout, detail=lambda: "standard error: %r" % self.stderr())

    def reload(self, expect=RELOADED):
        """Sends SIGHUP and waits for the next `expect` line; gives what the
        reload printed."""
        mark = len(self.stderr())
        count = self.stderr().count(expect) + 1
        os.kill(self.pid, signal.SIGHUP)
        self.wait_stderr(expect, count)
        return self.stderr()[mark:]

    def stop(self):
        """SIGTERM: the tunnels end at once with status 0 (a daemon process
        is not ours to wait for: it is gone once it no longer runs)."""
        os.kill(self.pid, signal.SIGTERM)
        if self.road != "launcher":
            return self.proc.wait(WAIT)
        wait_until(lambda: not running(self.pid), "the daemon process to end")
        return self.proc.wait(WAIT)

    def close(self):
        match = re.search(rb"\nWireCloak PID: (\d+)\n", self.stdout())
        for pid in (int(match.group(1)) if match else None, self.proc.pid):
            if pid and running(pid):
                os.kill(pid, signal.SIGKILL)
        self.proc.wait(WAIT)
        if self.reader:
            self.reader.join(WAIT)
            self.proc.stderr.close()
        self.out.close()


class Load:
    """Connections through a TLS tunnel, each exchange of random bytes
    checked byte for byte: `steady` connections open for the whole run, busy
    all the time, and `churn` threads making new connections one after
    another. Every connection made is recorded with when it began, when its
    handshake ended and the certificate it was shown; every failure too."""

    def __init__(self, port, material, steady=200, churn=20):
        self.port, self.material = port, material
        self.done = threading.Event()
        self.lock = threading.Lock()
        self.made = []  # (began, handshake ended, generation)
        self.failures = []
        self.last_round = [0.0] * steady  # when each steady connection last came through
        self.threads = ([threading.Thread(target=self._run, args=(self._steady, i)) for i in range(steady)] +
                        [threading.Thread(target=self._run, args=(self._churn, None)) for _ in range(churn)])

    def __enter__(self):
        for t in self.threads:
            t.start()
        return self

    def __exit__(self, *exc):
        self.done.set()
        for t in self.threads:
            t.join(WAIT)

    def _open(self):
        began = time.monotonic()
        tls = self.material.context.wrap_socket(
            socket.create_connection(("127.0.0.1", self.port), timeout=WAIT), server_hostname="localhost")
        gen = self.material.generation(tls.getpeercert(binary_form=True))
        with self.lock:
            self.made.append((began, time.monotonic(), gen))
        return tls

    @staticmethod
    def _exchange(tls, rng):
        data = rng.randbytes(rng.randrange(1, 16384))
        tls.sendall(data)
        got = bytearray()
        while len(got) < len(data):
            chunk = tls.recv(65536)
            if not chunk:
                raise ConnectionError("the stream ended after %d of %d bytes" % (len(got), len(data)))
            got += chunk
        if got != data:
            raise AssertionError("%d bytes came back changed" % len(data))

    def _run(self, body, index):
        try:
            body(random.Random(), index)
        except Exception as e:  # every kind of failure counts, and is shown
            with self.lock:
                self.failures.append(repr(e))

    def _steady(self, rng, index):
        with self._open() as tls:
            while not self.done.wait(0.01):
                self._exchange(tls, rng)
                self.last_round[index] = time.monotonic()

    def _churn(self, rng, _):
        while not self.done.wait(0.1):
            with self._open() as tls:
                for _ in range(rng.randrange(1, 4)):
                    self._exchange(tls, rng)


class ReloadCase(unittest.TestCase):
    def setUp(self):
        self.tmp = TempDir().__enter__()
        self.addCleanup(self.tmp.__exit__, None, None, None)

    def backend(self, tag=None):
        """An echo backend; with a tag it first sends the tag, so that a
        client can tell which backend it reached."""
        def serve(conn):
            if tag:
                conn.sendall(tag)
            while data := conn.recv(65536):
                conn.sendall(data)
        backend = Backend(serve)
        self.addCleanup(backend.close)
        return backend

    def write_config(self, d, tunnels, mode=0o644, **top):
        path = os.path.join(d, "wirecloak.json")
        with open(path + ".new", "w") as f:
            json.dump({**top, "tunnels": tunnels}, f)
        os.chmod(path + ".new", mode)
        os.rename(path + ".new", path)
        return path

    def rotate_under_load(self, running, material, port, reloads):
        """Rotates the certificate `reloads` times under load; checks that no
        connection failed, that the steady ones came through to the end, and
        which certificate each new connection was shown."""
        completed, signalled = [], []
        with Load(port, material) as load:
            wait_until(lambda: len(load.made) > 100, "connections under way",
                       detail=lambda: "failures: %r" % load.failures)
            for gen in range(1, reloads + 1):
                material.install("g%d.crt" % gen)
                signalled.append(time.monotonic())
                self.assertEqual(running.reload(), RELOADED)
                completed.append(time.monotonic())
                # New connections within each configuration.
                count = len(load.made)
                wait_until(lambda: len(load.made) > count + 20, "connections after reload %d" % gen)
            end = time.monotonic()
            wait_until(lambda: min(load.last_round) > end, "every steady connection to come through")
        self.assertEqual(load.failures, [])
        for began, shaken, gen in load.made:
            # Reloads that had come back when the connection began, and
            # those asked for when its handshake ended.
            after = sum(1 for t in completed if t < began)
            asked = sum(1 for t in signalled if t < shaken)
            self.assertGreaterEqual(gen, after, "an old certificate after reload %d" % after)
            self.assertLessEqual(gen, asked)
        self.assertEqual(material.served(port), reloads)
        return load


class Rotation(ReloadCase):
    def test_certificates_rotate_under_load(self):
        material = Material(self.tmp.path)
        material.install("g0.crt")
        backend = self.backend()
        port = free_port()
        path = self.write_config(self.tmp.path, [{"listen": tls_listen(port), "connect": connect_to(backend)}])
        svc = Running(self, path)
        svc.wait_stderr(b"Start successfully.")
        wait_until(lambda: listening(port), "the listener")
        inode = listening_inode(port)
        load = self.rotate_under_load(svc, material, port, GENERATIONS - 1)
        self.assertGreater(len(load.made), 300)
        self.assertEqual(listening_inode(port), inode, "the listening socket stayed")
        self.assertEqual(svc.stderr(), b"SUCCESS: Start successfully.\n" + RELOADED * (GENERATIONS - 1))
        self.assertEqual(svc.stop(), 0)
        self.assertTrue(svc.stdout().endswith(b"\n\n"))

    def test_a_second_start_cannot_listen(self):
        backend = self.backend()
        port = free_port()
        tunnel = {"listen": plain_listen(port), "connect": connect_to(backend)}
        path = self.write_config(self.tmp.path, [tunnel])
        svc = Running(self, path)
        wait_until(lambda: listening(port), "the listener")
        second = subprocess.run([BIN, "--foreground", "--mono", "--config", path], capture_output=True,
                                timeout=30, stdin=subprocess.DEVNULL)
        self.assertEqual(second.returncode, 4)
        self.assertIn(b"WARNING: Failed to start tunnel: %s.\n         Error: listen tcp 127.0.0.1:%d: "
                      b"address already in use.\n" % (tunnel_name(tunnel).encode(), port), second.stderr)
        self.assertIn(b"ABORTED: No tunnels were activated.\n", second.stderr)
        with socket.create_connection(("127.0.0.1", port), timeout=WAIT) as s:
            s.sendall(b"still the first")
            self.assertEqual(s.recv(100), b"still the first")
        self.assertEqual(svc.stop(), 0)


class Failures(ReloadCase):
    """A reload that fails prints what the start would print for the same
    configuration, each fatal message as a warning, then the failure; the
    running tunnels stay exactly as they were."""

    def test_broken_configurations_change_nothing(self):
        d = self.tmp.path
        material = Material(d)
        material.install("g0.crt")
        make_cert(d, "other")
        backend = self.backend()
        port, spare = free_port(), free_port()
        good = [{"listen": tls_listen(port), "connect": connect_to(backend)}]
        path = self.write_config(d, good)
        svc = Running(self, path)
        wait_until(lambda: listening(port), "the listener")
        inode = listening_inode(port)
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            busy = taken.getsockname()[1]
            in_use = {"listen": plain_listen(busy), "connect": connect_to(backend)}
            cases = [
                ("bad JSON", lambda: self.tmp.write("wirecloak.json", '{ "tunnels": [ }')),
                ("no configuration file", lambda: os.unlink(path)),
                ("missing key file", lambda: self.write_config(d, [
                    {"listen": {**tls_listen(port), "certs": [{"cert": "server.crt", "key": "gone.key"}]},
                     "connect": connect_to(backend)}])),
                ("mismatched key", lambda: material.install("g1.crt", "other.key")),
                ("client CA missing", lambda: self.write_config(d, [
                    {"listen": tls_listen(port, **{"client-auth": "required"}), "connect": connect_to(backend)}])),
                ("invalid listen custom text", lambda: self.write_config(d, [
                    {"listen": tls_listen(port, custom="foo: bar"), "connect": connect_to(backend)}])),
                ("invalid connect custom text", lambda: self.write_config(d, [
                    {"listen": tls_listen(port),
                     "connect": connect_to(backend, tls=True, custom="minVersion: tls9")}])),
                ("an added tunnel that cannot listen", lambda: self.write_config(d, good + [in_use])),
                ("an added tunnel with a mismatched key", lambda: self.write_config(d, good + [
                    {"listen": {**tls_listen(spare), "certs": [{"cert": "server.crt", "key": "other.key"}]},
                     "connect": connect_to(backend)}])),
            ]
            for name, breaking in cases:
                with self.subTest(name):
                    breaking()
                    said = svc.reload(FAILED)
                    self.assertTrue(said.endswith(FAILED), said)
                    self.assertEqual(said[:-len(FAILED)], self.start_says(path, busy), said)
                    self.assertEqual(material.served(port), 0)
                    self.assertFalse(listening(spare))
                    self.assertEqual(listening_inode(port), inode)
                    material.install("g0.crt")
                    self.write_config(d, good)
        material.install("g1.crt")
        self.assertEqual(svc.reload(), RELOADED)
        self.assertEqual(material.served(port), 1)
        self.assertEqual(svc.stop(), 0)

    def start_says(self, path, busy):
        """What the start prints on standard error for the configuration, its
        fatal message as a warning. A tunnel that cannot listen is not fatal
        at start (the other tunnels go on); a reload it fails all the same."""
        start = subprocess.run([BIN, "--foreground", "--mono", "--config", path], capture_output=True,
                               timeout=30, stdin=subprocess.DEVNULL)
        said = start.stderr.replace(b"SUCCESS: Start successfully.\n", b"")
        if start.returncode == 0:
            self.fail("the start took the configuration: %r" % said)
        # Our own tunnel is taken by the service; only what else fails counts.
        said = re.sub(rb"WARNING: Failed to start tunnel: [^\n]*\n +Error: listen tcp 127\.0\.0\.1:(\d+)"
                      rb": address already in use\.\n",
                      lambda m: m.group(0) if int(m.group(1)) == busy else b"", said)
        return said.replace(b"ABORTED: No tunnels were activated.\n", b"").replace(b"ABORTED: ", b"WARNING: ")


class Topology(ReloadCase):
    def test_tunnels_added_removed_and_changed(self):
        d = self.tmp.path
        material = self.material = Material(d)
        material.install("g0.crt")
        first, second = self.backend(b"1"), self.backend(b"2")
        kept, changed, removed, added = free_port(), free_port(), free_port(), free_port()
        before = [{"listen": plain_listen(kept), "connect": connect_to(first)},
                  {"listen": tls_listen(changed), "connect": connect_to(first)},
                  {"listen": plain_listen(removed), "connect": connect_to(first)}]
        path = self.write_config(d, before)
        svc = Running(self, path)
        for port in (kept, changed, removed):
            wait_until(lambda: listening(port), "the listener on %d" % port)
        inodes = {port: listening_inode(port) for port in (kept, changed)}

        held = {port: self.open(port, port == changed) for port in (kept, changed, removed)}
        for port, (conn, tag, gen) in held.items():
            self.assertEqual((tag, gen), (b"1", 0 if port == changed else None))
        material.install("g1.crt")
        self.write_config(d, [before[0], {"listen": tls_listen(changed), "connect": connect_to(second)},
                              {"listen": plain_listen(added), "connect": connect_to(second)}])
        self.assertEqual(svc.reload(), RELOADED)

        # Established connections carry on with what they had.
        for port, (conn, tag, gen) in held.items():
            conn.sendall(b"after the reload")
            self.assertEqual(conn.recv(100), b"after the reload")
            conn.close()
        # New ones meet the new configuration.
        self.assertEqual(self.open(kept)[1:], (b"1", None))
        self.assertEqual(self.open(changed, True)[1:], (b"2", 1))
        self.assertEqual(self.open(added)[1:], (b"2", None))
        self.assertFalse(listening(removed))
        self.assertRaises(ConnectionRefusedError, socket.create_connection, ("127.0.0.1", removed), WAIT)
        self.assertEqual({port: listening_inode(port) for port in inodes}, inodes)

        # Every tunnel removed: the process runs on, listening nowhere.
        self.write_config(d, [])
        self.assertEqual(svc.reload(), RELOADED)
        for port in (kept, changed, added):
            self.assertFalse(listening(port))
        self.assertEqual(svc.stderr(), b"SUCCESS: Start successfully.\n" + RELOADED * 2)
        self.assertEqual(svc.stop(), 0)

    def open(self, port, tls=False):
        """A connection through the tunnel on `port`: the connection, the tag of
        the backend it reached, and the certificate generation it was shown."""
        conn = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
        gen = None
        if tls:
            conn = self.material.context.wrap_socket(conn, server_hostname="localhost")
            gen = self.material.generation(conn.getpeercert(binary_form=True))
        self.addCleanup(conn.close)
        return conn, conn.recv(1), gen


class Limits(ReloadCase):
    """A changed max-connections bounds the tunnel from the reload on, counting
    the connections it holds already; a listener paused at the old limit goes
    on at once when the new one leaves room."""

    def test_max_connections_changed(self):
        backend = self.backend()
        port = free_port()

        def tunnels(limit):
            return [{"listen": {**plain_listen(port), "max-connections": limit}, "connect": connect_to(backend)}]

        svc = Running(self, self.write_config(self.tmp.path, tunnels(1)))
        wait_until(lambda: listening(port), "the listener")
        conns = []
        for n in range(3):
            conn = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
            self.addCleanup(conn.close)
            conn.sendall(b"%d" % n)
            conns.append(conn)
        echoed = [b"0", b"1", b"2"]
        self.assertEqual(conns[0].recv(1), echoed[0])
        # The others wait in the backlog, unaccepted.
        conns[1].settimeout(0.5)
        self.assertRaises(socket.timeout, conns[1].recv, 1)

        self.write_config(self.tmp.path, tunnels(2))
        self.assertEqual(svc.reload(), RELOADED)
        # Well before the backend's own time-out could end the first one.
        conns[1].settimeout(WAIT / 4)
        self.assertEqual(conns[1].recv(1), echoed[1])
        conns[2].settimeout(0.5)
        self.assertRaises(socket.timeout, conns[2].recv, 1)
        # Room again once a connection of the old settings ends.
        conns[0].close()
        conns[2].settimeout(WAIT)
        self.assertEqual(conns[2].recv(1), echoed[2])
        self.assertEqual(svc.stop(), 0)


def reader_of(svc, binary):
    """The reader that the launcher left behind: the process with the
    launcher's command line once the launcher has gone."""
    def find():
        for name in os.listdir("/proc"):
            if not name.isdigit() or int(name) in (svc.pid, svc.proc.pid):
                continue
            try:
                with open("/proc/%s/cmdline" % name, "rb") as f:
                    cmdline = f.read().split(b"\0")
            except OSError:
                continue
            if cmdline[0] == binary.encode() and b"--daemon" not in cmdline:
                return int(name)
        return None
    return wait_until(find, "the reader process")


def children_of(pid):
    """The processes whose parent is `pid`."""
    found = []
    for name in os.listdir("/proc"):
        try:
            with open("/proc/%s/stat" % name) as f:
                if int(f.read().rsplit(")", 1)[1].split()[1]) == pid:
                    found.append(int(name))
        except (OSError, ValueError):
            continue
    return found


class Roads(ReloadCase):
    def test_daemon_started_by_hand_reads_its_file_again(self):
        # Its file is in the internal form; it is read again, alone.
        backend = self.backend()
        first, second = free_port(), free_port()
        path = self.write_config(self.tmp.path, [{"listen": plain_listen(first), "connect": connect_to(backend)}])
        svc = Running(self, path, road="daemon")
        wait_until(lambda: listening(first), "the listener")
        self.write_config(self.tmp.path, [{"listen": plain_listen(second), "connect": connect_to(backend)}])
        self.assertEqual(svc.reload(), RELOADED)
        self.assertTrue(listening(second))
        self.assertFalse(listening(first))
        self.tmp.write("wirecloak.json", "[]")
        said = svc.reload(FAILED)
        self.assertTrue(said.startswith(b"WARNING: Failed to read configuration file: %s.\n" % path.encode()), said)
        self.assertTrue(listening(second))
        self.assertEqual(svc.stop(), 0)
        self.assertEqual(svc.stdout(), b"\n\nWireCloak PID: %d\n\n" % svc.pid)

    def test_termination_during_a_reload(self):
        """SIGTERM while a reload cannot finish (its configuration includes a
        named pipe that nobody writes) ends the tunnels at once, status 0,
        and the loading process with them."""
        roads = [("foreground", TempDir)] + ([("launcher", AccountDir)] if ROOT else [])
        for road, where in roads:
            with self.subTest(road), where() as d:
                backend = self.backend()
                port = free_port()
                top = {"user": "nobody", "group": "nogroup"} if road == "launcher" else {}
                path = self.write_config(d.path, [{"listen": plain_listen(port), "connect": connect_to(backend)}],
                                         **top)
                svc = Running(self, path, road=road, binary=getattr(d, "binary", BIN))
                wait_until(lambda: listening(port), "the listener")
                # The loading runs in a child of the tunnels' process, or of the reader.
                parent = svc.pid if road == "foreground" else reader_of(svc, d.binary)
                os.mkfifo(os.path.join(d.path, "slow.json"))
                d.write("wirecloak.json", "{\n%slow.json\n}")
                os.kill(svc.pid, signal.SIGHUP)
                loading = wait_until(lambda: children_of(parent), "the loading process")
                self.assertEqual(svc.stop(), 0)
                self.assertTrue(svc.stdout().endswith(b"\n\n"), svc.stdout())
                for pid in loading + [parent]:
                    wait_until(lambda: not running(pid), "process %d to end" % pid)
                self.assertNotIn(b"Reload", svc.stderr())


@unittest.skipUnless(ROOT, "the launcher road needs root to switch accounts")
class LauncherRoad(ReloadCase):
    """The daemon process runs as nobody; the key is root's alone (0600), so
    only the reader that the launcher left behind can read it again."""

    def setUp(self):
        self.account = AccountDir().__enter__()
        self.addCleanup(self.account.__exit__, None, None, None)

    def test_reader_reads_root_keys_for_the_daemon(self):
        d = self.account.path
        material = Material(d, key_mode=0o600)
        material.install("g0.crt")
        backend = self.backend()
        port = free_port()
        path = self.write_config(d, [{"listen": tls_listen(port), "connect": connect_to(backend)}], mode=0o600,
                                 user="nobody", group="nogroup")
        svc = Running(self, path, road="launcher", binary=self.account.binary)
        self.assertEqual(svc.proc.wait(WAIT), 0)
        wait_until(lambda: listening(port), "the daemon's listener")
        daemon = proc_status(svc.pid)
        self.assertEqual(daemon["Uid"].split(), [str(self.account.uid)] * 4)
        reader = reader_of(svc, self.account.binary)
        status = proc_status(reader)
        self.assertEqual(status["Uid"].split(), ["0"] * 4)
        self.assertEqual(os.getsid(reader), reader, "the reader has a session of its own")
        self.assertEqual(self.sockets_of(reader, "tcp"), set(), "the reader holds no TCP socket")

        self.rotate_under_load(svc, material, port, 4)
        # The run-as account's reading would fail; the reader's did not.
        self.assertEqual(os.stat(material.path("server.key")).st_mode & 0o777, 0o600)
        self.assertEqual(os.stat(material.path("server.key")).st_uid, 0)
        self.assertEqual(svc.stderr(), b"SUCCESS: Start successfully.\n" + RELOADED * 4)
        self.assertEqual(proc_status(svc.pid)["Uid"].split(), [str(self.account.uid)] * 4)

        material.install("g4.crt", "g0.key")
        said = svc.reload(FAILED)
        self.assertIn(b"WARNING: Failed to load server certificate: server.crt.\n", said)
        self.assertTrue(said.endswith(b"WARNING: Failed read certiticate or private key files.\n" + FAILED))
        self.assertEqual(material.served(port), 4)

        os.kill(svc.pid, signal.SIGTERM)
        wait_until(lambda: not running(svc.pid), "the daemon process to end")
        wait_until(lambda: not running(reader), "the reader to end with the daemon process")

    @staticmethod
    def sockets_of(pid, kind):
        inodes = set()
        for fd in os.listdir("/proc/%d/fd" % pid):
            link = os.readlink("/proc/%d/fd/%s" % (pid, fd))
            if link.startswith("socket:["):
                inodes.add(link[8:-1])
        found = set()
        for table in ("/proc/net/%s" % kind, "/proc/net/%s6" % kind):
            with open(table) as f:
                for row in f.readlines()[1:]:
                    if row.split()[9] in inodes:
                        found.add(row.split()[9])
        return found


class TypedPassphrase(ReloadCase):
    """A pass phrase typed at the start opens the key again at a reload; no
    one is asked."""

    def test_typed_pass_phrase_serves_again(self):
        roads = [("foreground", None)]
        if ROOT:
            roads.append(("launcher", AccountDir))
        for road, account in roads:
            with self.subTest(road):
                with (account() if account else TempDir()) as where:
                    self.typed_on(road, where)

    def typed_on(self, road, where):
        d = where.path
        material = Material(d, key_mode=0o600)
        # The first try of every key is with the configuration's pass phrase,
        # empty here: it must fail at the padding too, or the key would count
        # as malformed instead of locked.
        for gen, phrase, refused in ((0, "typed secret", ("",)), (1, "typed secret", ("",)),
                                     (2, "another secret", ("", "typed secret"))):
            encrypt_key(d, "g%d.key" % gen, "g%d.enc" % gen, "aes256", phrase, refused=refused)
        material.install("g0.crt", "g0.enc")
        backend = self.backend()
        port = free_port()
        tunnel = {"listen": tls_listen(port), "connect": connect_to(backend)}
        top = {"user": "nobody", "group": "nogroup"} if road == "launcher" else {}
        path = self.write_config(d, [tunnel], mode=0o600, **top)
        master, slave = os.openpty()
        self.addCleanup(os.close, master)
        try:
            svc = Running(self, path, road=road, binary=getattr(where, "binary", BIN), stdin=slave,
                          stderr=slave)
        finally:
            os.close(slave)
        seen = wait_read(master, lambda got: b"Enter server.key pass phrase: " in got, "the prompt")
        os.write(master, b"typed secret\n")
        seen += wait_read(master, lambda got: b"Start successfully." in got, "the start")
        wait_until(lambda: listening(port), "the listener")
        self.assertEqual(material.served(port), 0)

        def reload(expect):
            os.kill(svc.pid, signal.SIGHUP)
            said = wait_read(master, lambda got: expect in got.replace(b"\r\n", b"\n"), "the reload")
            return said.replace(b"\r\n", b"\n")

        # The same pass phrase: the new key opens with the typed one.
        material.install("g1.crt", "g1.enc")
        self.assertEqual(reload(RELOADED), RELOADED)
        self.assertEqual(material.served(port), 1)
        # Another pass phrase: the reload fails, and nothing asks for one.
        material.install("g2.crt", "g2.enc")
        self.assertEqual(reload(FAILED),
                         b"WARNING: Failed to load server certificate: server.crt.\n"
                         b"         Error: x509: decryption password incorrect.\n"
                         b"WARNING: Failed read certiticate or private key files.\n" + FAILED)
        self.assertEqual(material.served(port), 1)
        # Given in the configuration, it is used.
        tunnel["listen"]["certs"][0]["passphrase"] = "another secret"
        self.write_config(d, [tunnel], mode=0o600, **top)
        self.assertEqual(reload(RELOADED), RELOADED)
        self.assertEqual(material.served(port), 2)
        self.assertEqual(svc.stop(), 0)


class Manager:
    """A service manager's notification socket in directory `d`, reachable
    by any account: what it heard, and whether the port watched listened when
    each notification came."""

    def __init__(self, test, d, watched):
        self.path = os.path.join(d, "notify")
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        test.addCleanup(self.sock.close)
        self.sock.bind(self.path)
        os.chmod(self.path, 0o777)
        self.watched = watched
        self.heard = []
        threading.Thread(target=self._listen, daemon=True).start()

    def _listen(self):
        while True:
            try:
                text = self.sock.recv(4096).decode()
            except OSError:
                return
            self.heard.append((text, listening(self.watched)))

    def heard_by(self, count):
        """The first `count` notifications, once they have come."""
        wait_until(lambda: len(self.heard) >= count, "notification %d" % count,
                   detail=lambda: "heard: %r" % self.heard)
        return self.heard[:count]


class Notifications(ReloadCase):
    """What the service manager hears through $NOTIFY_SOCKET."""

    READY = "READY=1\nSTATUS=Listening tunnels: %d, open connections: %d"
    RELOADING = r"^RELOADING=1\nMONOTONIC_USEC=(\d+)$"

    def test_ready_status_and_reloading(self):
        backend = self.backend()
        port, other = free_port(), free_port()
        manager = Manager(self, self.tmp.path, port)
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen()
            tunnels = [{"listen": plain_listen(port), "connect": connect_to(backend)},
                       {"listen": plain_listen(taken.getsockname()[1]), "connect": connect_to(backend)}]
            path = self.write_config(self.tmp.path, tunnels)
            svc = Running(self, path, env={"NOTIFY_SOCKET": manager.path})
            # Once both tunnels have settled: one listens, one could not.
            self.assertEqual(manager.heard_by(1), [(self.READY % (1, 0), True)])

        held = [socket.create_connection(("127.0.0.1", port), timeout=WAIT) for _ in range(3)]
        for conn in held:
            conn.sendall(b"x")
            self.assertEqual(conn.recv(1), b"x")
        self.write_config(self.tmp.path, [tunnels[0], {"listen": plain_listen(other), "connect": connect_to(backend)}])
        before = time.monotonic_ns() // 1000
        self.assertEqual(svc.reload(), RELOADED)
        after = time.monotonic_ns() // 1000
        reloading, ready = (text for text, _ in manager.heard_by(3)[1:])
        self.assertTrue(before <= int(re.match(self.RELOADING, reloading).group(1)) <= after, reloading)
        self.assertEqual(ready, self.READY % (2, 3))

        # A failed reload is a reload all the same.
        self.tmp.write("wirecloak.json", "{")
        svc.reload(FAILED)
        reloading, ready = (text for text, _ in manager.heard_by(5)[3:])
        self.assertRegex(reloading, self.RELOADING)
        self.assertEqual(ready, self.READY % (2, 3))
        # A tunnel removed: its connections go on, and count until they end.
        self.write_config(self.tmp.path, [{"listen": plain_listen(other), "connect": connect_to(backend)}])
        self.assertEqual(svc.reload(), RELOADED)
        self.assertEqual(manager.heard_by(7)[6][0], self.READY % (1, 3))
        # The status follows the connections, every few seconds.
        for conn in held:
            conn.sendall(b"y")
            self.assertEqual(conn.recv(1), b"y")
            conn.close()
        self.assertEqual(manager.heard_by(8)[7][0], "STATUS=Listening tunnels: 1, open connections: 0")
        self.assertEqual(svc.stop(), 0)
        self.assertEqual(len(manager.heard), 8, manager.heard)

    @unittest.skipUnless(ROOT, "the launcher road needs root to switch accounts")
    def test_launcher_names_the_daemon_process(self):
        with AccountDir() as account:
            backend = self.backend()
            port = free_port()
            manager = Manager(self, account.path, port)
            path = self.write_config(account.path, [{"listen": plain_listen(port), "connect": connect_to(backend)}],
                                     user="nobody", group="nogroup")
            svc = Running(self, path, road="launcher", binary=account.binary, env={"NOTIFY_SOCKET": manager.path})
            self.assertEqual(svc.proc.wait(WAIT), 0)
            # The daemon process is named before it runs, so before it is ready.
            self.assertEqual(manager.heard_by(2), [("MAINPID=%d" % svc.pid, False), (self.READY % (1, 0), True)])
            self.assertEqual(proc_status(svc.pid)["Uid"].split(), [str(account.uid)] * 4)
            svc.stop()
            self.assertEqual(len(manager.heard), 2, manager.heard)


if __name__ == "__main__":
    unittest.main()
