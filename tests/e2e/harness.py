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
