"""Secrets stay in the process: pass phrases never reach the screen, and the
process that runs the tunnels (holding every key) leaves no core file."""
import json
import os
import signal
import subprocess
import unittest

from certs import encrypt_key, make_ca, make_cert
from harness import BIN, AccountDir, TempDir, free_port, listening, wait_until

ROOT = os.geteuid() == 0


def core_limit(pid):
    """The soft and hard core size limits of a running process."""
    with open("/proc/%d/limits" % pid) as f:
        for line in f:
            if line.startswith("Max core file size"):
                return line.split()[4:6]
    raise AssertionError("no core limit line")


def uid_of(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("Uid:"):
                return int(line.split()[2])
    raise AssertionError("no Uid line")


@unittest.skipUnless(ROOT, "running as another account needs root")
class NoCoreFiles(unittest.TestCase):
    def test_both_roads_to_the_tunnels(self):
        with AccountDir() as tmp:
            port = free_port()
            path = tmp.write("c.json", json.dumps({"tunnels": [
                {"listen": {"address": "127.0.0.1", "port": port},
                 "connect": {"address": "127.0.0.1", "port": free_port()}}]}))
            for mode in ("--foreground", "--daemon"):
                with self.subTest(mode=mode):
                    proc = subprocess.Popen([tmp.binary, mode, "--mono", "--config", path],
                                            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                            stderr=subprocess.DEVNULL, preexec_fn=tmp.become)
                    try:
                        wait_until(lambda: listening(port), "the listener")
                        self.assertEqual(uid_of(proc.pid), tmp.uid)
                        self.assertEqual(core_limit(proc.pid), ["0", "0"])
                        # A process that may not be dumped has its /proc files
                        # owned by root, whoever it runs as.
                        self.assertEqual(os.stat("/proc/%d/status" % proc.pid).st_uid, 0)
                    finally:
                        proc.send_signal(signal.SIGTERM)
                        self.assertEqual(proc.wait(10), 0)


class PassPhrasesNeverShown(unittest.TestCase):
    SECRET = "in-the-file-7Qx"
    TYPED = "typed-at-the-prompt-9Zk"

    @classmethod
    def setUpClass(cls):
        cls.tmp = TempDir().__enter__()
        d = cls.tmp.path
        make_ca(d)
        make_cert(d, "server")
        encrypt_key(d, "server.key", "enc.key", "aes256", cls.SECRET,
                    refused=("wrong-" + cls.SECRET, cls.TYPED))

    @classmethod
    def tearDownClass(cls):
        cls.tmp.__exit__(None, None, None)

    def config(self, passphrase, port):
        return self.tmp.write("c.json", json.dumps({"tunnels": [
            {"listen": {"address": "127.0.0.1", "port": port,
                        "certs": [{"cert": "server.crt", "key": "enc.key",
                                   "passphrase": passphrase}]},
             "connect": {"address": "127.0.0.1", "port": free_port()}}]}))

    def assertNoSecret(self, *outputs):
        for out in outputs:
            for secret in (self.SECRET, self.TYPED, "wrong-" + self.SECRET):
                self.assertNotIn(secret.encode(), out)

    def test_listing_and_messages(self):
        port = free_port()
        for passphrase, stdin in ((self.SECRET, b""),
                                  ("wrong-" + self.SECRET, (self.TYPED + "\n").encode() * 2)):
            with self.subTest(passphrase=passphrase):
                path = self.config(passphrase, port)
                p = subprocess.run([BIN, "--showcfg", "--config", path], capture_output=True,
                                   timeout=30)
                self.assertEqual(p.returncode, 0)
                self.assertIn(b"*" * len(passphrase), p.stdout)
                self.assertNoSecret(p.stdout, p.stderr)

                with open(self.tmp.write("answers", stdin), "rb") as answers:
                    proc = subprocess.Popen([BIN, "--foreground", "--config", path], stdin=answers,
                                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                try:
                    # Whether its key loaded or not, the tunnel either serves
                    # or the process ends; every message is out by then.
                    wait_until(lambda: listening(port) or proc.poll() is not None,
                               "the tunnel to serve or the process to end")
                finally:
                    proc.send_signal(signal.SIGTERM)
                    out, err = proc.communicate(timeout=10)
                self.assertNoSecret(out, err)
                if passphrase != self.SECRET:
                    self.assertIn(b"x509: decryption password incorrect", err)


def memory_holds(pid, needles):
    """Which of `needles` the writable memory of a running process holds. A
    region larger than 1 GiB (the address sanitizer's shadow) is left out."""
    found = set()
    overlap = max(len(n) for n in needles)
    with open("/proc/%d/maps" % pid) as maps, open("/proc/%d/mem" % pid, "rb", 0) as mem:
        for line in maps:
            fields = line.split()
            start, end = (int(x, 16) for x in fields[0].split("-"))
            if "rw" not in fields[1] or end - start > 1 << 30:
                continue
            tail = b""
            for at in range(start, end, 1 << 20):
                try:
                    mem.seek(at)
                    chunk = tail + mem.read(min(1 << 20, end - at))
                except OSError:
                    break
                found.update(n for n in needles if n in chunk)
                tail = chunk[-overlap:]
    return found


@unittest.skipUnless(ROOT, "reading another process's memory needs root")
class NoSpareCopiesInMemory(unittest.TestCase):
    """The process running the tunnels keeps its keys and pass phrases where
    they are used, and no spare copy: not the hand-over text, which it never
    needs, nor a pass phrase typed wrongly."""

    RIGHT = "right-9Zk"
    WRONG = "typed-wrongly-first-and-never-needed-again-4Hq2vN8rT"

    def test_foreground(self):
        with TempDir() as tmp:
            make_ca(tmp.path)
            make_cert(tmp.path, "server")
            encrypt_key(tmp.path, "server.key", "enc.key", "aes256", self.RIGHT, refused=(self.WRONG,))
            with open(os.path.join(tmp.path, "enc.key"), "rb") as f:
                first, second = f.read().split(b"\n")[:2]
            port = free_port()
            path = tmp.write("c.json", json.dumps({"tunnels": [
                {"listen": {"address": "127.0.0.1", "port": port,
                            "certs": [{"cert": "server.crt", "key": "enc.key"}]},
                 "connect": {"address": "127.0.0.1", "port": free_port()}}]}))
            answers = tmp.write("answers", "%s\n%s\n" % (self.WRONG, self.RIGHT))
            with open(answers, "rb") as stdin:
                proc = subprocess.Popen([BIN, "--foreground", "--mono", "--config", path],
                                        stdin=stdin, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
            try:
                wait_until(lambda: listening(port), "the foreground tunnel to listen")
                # The key as loaded, and as JSON text would write it; the end
                # of the wrong pass phrase (a freed block loses its first bytes
                # to the allocator's own use).
                loaded, encoded = first + b"\n" + second, first + b"\\n" + second
                wrong = self.WRONG[-24:].encode()
                found = memory_holds(proc.pid, [loaded, encoded, wrong])
                self.assertIn(loaded, found)
                self.assertNotIn(encoded, found)
                self.assertNotIn(wrong, found)
            finally:
                proc.send_signal(signal.SIGTERM)
                self.assertEqual(proc.wait(10), 0)


if __name__ == "__main__":
    unittest.main()
