"""Shared helpers for the end-to-end tests of the built wirecloak binary."""
import fcntl
import grp
import json
import os
import pwd
import shutil
import signal
import subprocess
import tempfile
import threading
import time
import unittest

BIN = os.environ.get("WIRECLOAK_BIN", os.path.join(os.path.dirname(__file__), "../../build/wirecloak"))
BIN = os.path.abspath(BIN)
WAIT = 10  # seconds any single wait may take before a test fails
VERSION_MONO = b"\nWireCloak (version 1.1, build 6137)\n"
VERSION_COLOUR = (b"\n\x1b[38;5;13;1mWireCloak \x1b[0m(version \x1b[38;5;27m1.1\x1b[0m, "
                  b"build \x1b[38;5;33m6137\x1b[0m)\n")


def run(args, env=None, cwd=None, timeout=30, binary=None, stdin=subprocess.DEVNULL, preexec=None):
    """Runs the binary to its end; returns (status, stdout, stderr)."""
    base = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "HOME": "/nonexistent-home"}
    if env:
        base.update(env)
    base = {k: v for k, v in base.items() if v is not None}
    p = subprocess.run([binary or BIN] + list(args), env=base, cwd=cwd, stdin=stdin,
                       capture_output=True, timeout=timeout, preexec_fn=preexec)
    return p.returncode, p.stdout, p.stderr


class TempDir:
    """A temporary directory (in `base`, else where tempfile puts one),
    removed at the end of the with-block."""

    def __init__(self, base=None):
        self.base = base

    def __enter__(self):
        self.path = tempfile.mkdtemp(prefix="wctest-", dir=self.base)
        os.chmod(self.path, 0o755)
        return self

    def __exit__(self, *exc):
        shutil.rmtree(self.path, ignore_errors=True)

    def write(self, name, text, mode=0o644):
        path = os.path.join(self.path, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w" if isinstance(text, str) else "wb") as f:
            f.write(text)
        os.chmod(path, mode)
        return path


class AccountDir(TempDir):
    """A temporary directory for a test that runs the binary as another
    account (`user`, `group`): it holds a copy of the binary under test
    (`binary`), and the test writes there every file that account reads.

    The checkout, and with it the build tree, may lie under a directory that
    only root can enter (root's home, a directory made by mktemp -d); an
    account switched to could not reach the built binary there, nor files in
    a temporary directory of root's own (TMPDIR). So the directory is made in
    the first of the usual temporary directories from which the account
    really starts the copy. Raises SkipTest, with the reason, where that
    cannot be: not root, the account or group missing, or no such directory."""

    def __init__(self, user="nobody", group="nogroup"):
        super().__init__()
        self.user, self.group = user, group

    def __enter__(self):
        if os.geteuid() != 0:
            raise unittest.SkipTest("running as the account %s needs root" % self.user)
        try:
            self.uid = pwd.getpwnam(self.user).pw_uid
            self.gid = grp.getgrnam(self.group).gr_gid
        except KeyError:
            raise unittest.SkipTest("the account %s or the group %s is missing" %
                                    (self.user, self.group)) from None
        bases = list(dict.fromkeys([tempfile.gettempdir(), "/tmp", "/var/tmp"]))
        for base in bases:
            self.base = base
            super().__enter__()
            self.binary = shutil.copy(BIN, os.path.join(self.path, "wirecloak"))
            os.chmod(self.binary, 0o755)
            try:
                # Only whether it starts: what it does is for the tests to judge.
                run(["--version"], binary=self.binary, preexec=self.become)
                return self
            except OSError:
                self.__exit__(None, None, None)
        raise unittest.SkipTest("%s cannot start a program in any of the temporary directories %s" %
                                (self.user, ", ".join(bases)))

    def become(self):
        """Turns the calling process into the account (for preexec_fn)."""
        os.setgroups([])
        os.setgid(self.gid)
        os.setuid(self.uid)


def warning(text):
    return b"WARNING: " + text.encode() + b"\n"


def aborted(text, error=None):
    line = b"ABORTED: " + text.encode() + b"\n"
    if error is not None:
        line += b"         Error: " + error.encode() + b".\n"
    return line


def _ephemeral_ports():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            low, high = (int(x) for x in f.read().split())
            return low, high
    except (OSError, ValueError):
        return 32768, 60999


# One socket per port free_port gave, bound there while this process runs.
_reserved = []


def free_port(family=None, host=None):
    """A TCP port on loopback for a listener the test starts later, held for
    this process: a socket stays bound there, not listening, with
    SO_REUSEADDR set once bound. The listener binds beside it, as it sets
    SO_REUSEADDR too; a later call, here or in a test running beside this
    one, finds the port taken, as it binds without. So no two listeners are
    given one port (one would fail to start, and the test would talk to the
    other). The port lies below the system's ephemeral ports: a port from
    that range could be taken as the local port of any connection made
    meanwhile, and the listener would then fail to start."""
    import random
    import socket
    fam = family or socket.AF_INET
    host = host or ("::1" if fam == socket.AF_INET6 else "127.0.0.1")
    low, _ = _ephemeral_ports()
    for _ in range(1000):
        port = random.randrange(10000, low) if low > 11000 else 0
        s = socket.socket(fam, socket.SOCK_STREAM)
        try:
            s.bind((host, port))
        except OSError:
            s.close()
            continue
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        _reserved.append(s)
        return s.getsockname()[1]
    raise OSError("no free port")


class Backend:
    """A loopback TCP server running `serve(conn)` for every connection on a
    thread of its own; counts the connections it accepted. Stops with the
    with-block or close()."""

    def __init__(self, serve, host="127.0.0.1"):
        import socket
        self.sock = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((host, 0))
        self.sock.listen(512)
        self.port = self.sock.getsockname()[1]
        self.serve = serve
        self.accepted = 0
        threading.Thread(target=self._loop, daemon=True).start()

    def _loop(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.accepted += 1
            threading.Thread(target=self._run, args=(conn,), daemon=True).start()

    def _run(self, conn):
        conn.settimeout(WAIT)
        try:
            self.serve(conn)
        except OSError:
            pass
        finally:
            conn.close()

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def echo(conn):
    """Sends back everything it receives, until the peer's end of stream."""
    while True:
        data = conn.recv(65536)
        if not data:
            return
        conn.sendall(data)


def EchoServer(host="127.0.0.1"):
    return Backend(echo, host)


def listening(port):
    """True when some socket on this machine listens on the TCP port."""
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as f:
                rows = f.readlines()[1:]
        except OSError:
            continue
        for row in rows:
            fields = row.split()
            if fields[3] == "0A" and int(fields[1].rsplit(":", 1)[1], 16) == port:
                return True
    return False


def receive_upto(s, n):
    """What `s` receives until n bytes came or its stream ended."""
    got = b""
    while len(got) < n:
        chunk = s.recv(65536)
        if not chunk:
            break
        got += chunk
    return got


def echo_round_trip(port, payload=b"ping", host="127.0.0.1", timeout=10):
    import socket
    with socket.create_connection((host, port), timeout=timeout) as s:
        s.sendall(payload)
        return receive_upto(s, len(payload))


def tunnel_name(t):
    """The name messages give a tunnel record."""
    lst, con = t["listen"], t["connect"]
    return "<%s:%d -> %s:%d>" % (lst["address"], lst["port"], con["address"], con["port"])


def wait_until(predicate, what, timeout=WAIT, detail=None):
    """Polls predicate until it gives a true value, and gives that value.
    When `timeout` seconds pass first, fails the test with a message naming
    `what` was awaited and, when given, what `detail()` tells of the state
    met instead."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            message = "timed out after %g s waiting for %s" % (timeout, what)
            raise AssertionError(message + ("; " + detail() if detail else ""))
        time.sleep(0.02)


def drain(fd):
    """Whatever is waiting to be read on fd right now."""
    flags = fcntl.fcntl(fd, fcntl.F_GETFL)
    fcntl.fcntl(fd, fcntl.F_SETFL, flags | os.O_NONBLOCK)
    data = b""
    try:
        while True:
            chunk = os.read(fd, 4096)
            if not chunk:
                break
            data += chunk
    except OSError:  # nothing more for now, or the other side closed
        pass
    fcntl.fcntl(fd, fcntl.F_SETFL, flags)
    return data


def wait_read(fd, done, what, timeout=WAIT):
    """Reads fd (a pseudo-terminal's master side, say) as its data comes,
    until done(everything read) is true; gives everything read."""
    got = bytearray()

    def more():
        got.extend(drain(fd))
        return done(bytes(got))

    wait_until(more, what, timeout, lambda: "read: %r" % bytes(got))
    return bytes(got)


class Service:
    """The binary running the tunnel service on a configuration (the tunnel
    records, a whole record, or a file at `path`); its standard output and
    error are collected on threads. Ends the process by its PID."""

    def __init__(self, tunnels, mode="--daemon", extra=(), cfg=None, preexec=None, path=None):
        self.dir = TempDir().__enter__()
        if path is None:
            text = json.dumps(cfg if cfg is not None else {"tunnels": tunnels})
            path = self.dir.write("tunnels.json", text)
        self.proc = subprocess.Popen([BIN, mode, "--mono", *extra, "--config", path],
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, preexec_fn=preexec)
        self.out = bytearray()
        self.err = bytearray()
        self.lock = threading.Lock()
        self.readers = [threading.Thread(target=self._collect, args=(f, buf), daemon=True)
                        for f, buf in ((self.proc.stdout, self.out), (self.proc.stderr, self.err))]
        for r in self.readers:
            r.start()

    def _collect(self, f, buf):
        while True:
            chunk = os.read(f.fileno(), 65536)
            if not chunk:
                return
            with self.lock:
                buf += chunk

    def stderr(self):
        with self.lock:
            return bytes(self.err)

    def wait_stderr(self, needle, count=1):
        times = " %d times" % count if count > 1 else ""
        wait_until(lambda: self.stderr().count(needle) >= count, "%r on standard error%s" % (needle, times),
                   detail=lambda: "standard error: %r" % self.stderr())

    def started(self):
        try:
            self.wait_stderr(b"Start successfully.")
        except BaseException:
            self.close()
            raise
        return self

    def finish(self, sig=None):
        """Sends `sig` (if any) and waits for the end: (status, stdout, stderr)."""
        if sig is not None:
            self.proc.send_signal(sig)
        try:
            status = self.proc.wait(timeout=WAIT)
        finally:
            self.close()
        return status, bytes(self.out), bytes(self.err)

    def close(self):
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGKILL)
            self.proc.wait(WAIT)
        for r in self.readers:
            r.join(WAIT)
        self.proc.stdout.close()
        self.proc.stderr.close()
        self.dir.__exit__(None, None, None)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
