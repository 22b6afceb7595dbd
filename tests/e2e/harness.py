"""Shared helpers for the end-to-end tests of the built wirecloak binary."""
import os
import shutil
import subprocess
import tempfile

BIN = os.environ.get("WIRECLOAK_BIN", os.path.join(os.path.dirname(__file__), "../../build/wirecloak"))
BIN = os.path.abspath(BIN)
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
    """A temporary directory, removed at the end of the with-block."""

    def __enter__(self):
        self.path = tempfile.mkdtemp(prefix="wctest-")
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


def warning(text):
    return b"WARNING: " + text.encode() + b"\n"


def aborted(text, error=None):
    line = b"ABORTED: " + text.encode() + b"\n"
    if error is not None:
        line += b"         Error: " + error.encode() + b".\n"
    return line


def free_port(family=None):
    """A TCP port on loopback that nothing listens on right now."""
    import socket
    fam = family or socket.AF_INET
    with socket.socket(fam, socket.SOCK_STREAM) as s:
        s.bind(("::1" if fam == socket.AF_INET6 else "127.0.0.1", 0))
        return s.getsockname()[1]


class EchoServer:
    """A threaded echo backend on loopback; stops with the with-block."""

    def __init__(self, host="127.0.0.1"):
        import socket
        import threading
        fam = socket.AF_INET6 if ":" in host else socket.AF_INET
        self.sock = socket.socket(fam, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind((host, 0))
        self.sock.listen(128)
        self.port = self.sock.getsockname()[1]
        self.thread = threading.Thread(target=self._serve, daemon=True)

    def _serve(self):
        import threading
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._echo, args=(conn,), daemon=True).start()

    @staticmethod
    def _echo(conn):
        with conn:
            try:
                while True:
                    data = conn.recv(65536)
                    if not data:
                        return
                    conn.sendall(data)
            except OSError:
                return

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.sock.close()


def wait_for(predicate, timeout=10.0, interval=0.02):
    """Polls predicate until it gives a true value or the time-out passes."""
    import time
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(interval)
    return predicate()


def echo_round_trip(port, payload=b"ping", host="127.0.0.1", timeout=10):
    import socket
    with socket.create_connection((host, port), timeout=timeout) as s:
        s.sendall(payload)
        got = b""
        while len(got) < len(payload):
            chunk = s.recv(65536)
            if not chunk:
                break
            got += chunk
        return got
