"""Session tickets: openssl s_client's saved sessions resume after a reload,
with and without a ticket-key file and when the reload renews the
certificate; a session that one worker issued resumes on every other;
instances that share a ticket-key file resume each other's
sessions, through a rotation until the old key leaves the file; a malformed
file is refused at load, and the keys never show."""
import base64
import os
import subprocess
import unittest

from certs import make_cert, make_crl

from harness import BIN, WAIT, AccountDir, Backend, free_port, listening, run, wait_until
from test_reload import RELOADED, ROOT, Material, ReloadCase, Running, connect_to, tls_listen

VERSIONS = ("-tls1_2", "-tls1_3")


def key_line():
    return base64.b64encode(os.urandom(80)).decode()


class TicketCase(ReloadCase):
    road, key_mode = "foreground", 0o644

    def setUp(self):
        super().setUp()
        self.dir = self.directory()
        self.material = Material(self.dir, key_mode=self.key_mode)
        self.material.install("g0.crt")
        # Sends a line and closes: s_client reads to the end, the ticket
        # (which TLS 1.3 sends after the handshake) included.
        self.greeter = Backend(lambda conn: conn.sendall(b"hello\n"))
        self.addCleanup(self.greeter.close)
        self.sessions = 0

    def directory(self):
        return self.tmp.path

    def keys_file(self, *lines):
        """Writes the ticket-key file (root's alone when run as root), as an
        operator's tool does: beside, then renamed into place."""
        path = os.path.join(self.dir, "tickets.keys")
        with open(path + ".new", "w") as f:
            f.write("".join(line + "\n" for line in lines))
        os.chmod(path + ".new", 0o600)
        os.rename(path + ".new", path)
        return path

    def second_dir(self):
        """A directory for a second instance's configuration, with the same
        certificate."""
        d = os.path.join(self.dir, "second")
        os.mkdir(d)
        for f in ("server.crt", "server.key"):
            os.symlink(self.material.path(f), os.path.join(d, f))
        return d

    def start(self, d=None, top=None, **listen):
        """A service with one TLS tunnel in `d` (and the top-level keys
        `top`); gives it, its port and its tunnel."""
        d = d or self.dir
        port = free_port()
        tunnel = {"listen": tls_listen(port, **listen), "connect": connect_to(self.greeter)}
        svc = Running(self, self.write_config(d, [tunnel], **self.top(), **(top or {})), road=self.road,
                      binary=self.binary())
        svc.wait_stderr(b"Start successfully.")
        wait_until(lambda: listening(port), "the listener")
        return svc, port, tunnel

    def top(self):
        return {}

    def binary(self):
        return BIN

    def connect(self, port, version, session=None, cert=None, admitted=True):
        """One s_client connection (presenting <cert>.crt); gives whether it
        resumed and the file of the session it leaves."""
        self.sessions += 1
        out = os.path.join(self.tmp.path, "session%d.pem" % self.sessions)
        args = ["openssl", "s_client", "-connect", "127.0.0.1:%d" % port, "-servername", "localhost",
                "-CAfile", self.material.path("ca.crt"), version, "-ign_eof", "-sess_out", out]
        if session:
            args += ["-sess_in", session]
        if cert:
            args += ["-cert", self.material.path(cert + ".crt"), "-key", self.material.path(cert + ".key")]
        proc = subprocess.run(args, capture_output=True, stdin=subprocess.DEVNULL, timeout=WAIT)
        resumed = b"\nReused, " in proc.stdout
        if not admitted:
            self.assertNotIn(b"hello\n", proc.stdout)
            return resumed, None
        self.assertIn(b"hello\n", proc.stdout, proc.stderr)
        self.assertTrue(resumed or b"\nNew, " in proc.stdout, proc.stdout)
        return resumed, out


class AcrossReloads(TicketCase):
    def test_sessions_resume_after_a_reload(self):
        # (what the reload changes, the listen side's extra keys)
        rows = [("nothing", {}), ("the certificate", {}), ("a limit", {}),
                ("the certificate", {"ticket-keys": self.keys_file(key_line())})]
        for change, extra in rows:
            with self.subTest(change=change, extra=extra):
                svc, port, tunnel = self.start(**extra)
                saved = {v: self.connect(port, v)[1] for v in VERSIONS}
                if change == "the certificate":
                    self.material.install("g1.crt")
                elif change == "a limit":
                    tunnel["listen"]["handshake-timeout"] = 30
                    self.write_config(self.tmp.path, [tunnel])
                self.assertEqual(svc.reload(), RELOADED)
                if change == "the certificate":
                    self.assertEqual(self.material.served(port), 1)
                for version, session in saved.items():
                    self.assertEqual(self.connect(port, version, session)[0], True, version)
                self.assertEqual(svc.stop(), 0)
                self.material.install("g0.crt")

    def test_no_session_gets_around_a_stricter_client_check(self):
        make_cert(self.dir, "client", client=True)
        make_crl(self.dir, "none")
        make_crl(self.dir, "revoking", revoked=("client",))
        # (what the reload changes, whether old sessions resume, whether the client is admitted)
        rows = [({}, True, True), ({"crl": ["none.crl"]}, False, True),
                ({"crl": ["revoking.crl"]}, False, False)]
        for change, resumes, admitted in rows:
            with self.subTest(change=change):
                svc, port, tunnel = self.start(**{"client-auth": "required", "ca": ["ca.crt"]})
                saved = {v: self.connect(port, v, cert="client")[1] for v in VERSIONS}
                tunnel["listen"].update(change)
                self.material.install("g1.crt")
                self.write_config(self.dir, [tunnel])
                self.assertEqual(svc.reload(), RELOADED)
                for version, session in saved.items():
                    resumed, _ = self.connect(port, version, session, cert="client", admitted=admitted)
                    self.assertEqual(resumed, resumes, version)
                self.assertEqual(svc.stop(), 0)
                self.material.install("g0.crt")

    def test_a_new_process_has_keys_of_its_own(self):
        _, port, _ = self.start()
        _, other, _ = self.start(self.second_dir())
        for version in VERSIONS:
            _, session = self.connect(port, version)
            self.assertEqual(self.connect(other, version, session)[0], False, version)
            self.assertEqual(self.connect(port, version, session)[0], True, version)


class AcrossWorkers(TicketCase):
    def test_a_session_resumes_on_every_worker(self):
        # Accepted connections go to the workers in turn, one per CPU the
        # process may run on: as many resumptions in a row, and one more,
        # reach each worker's own TLS context.
        workers = len(os.sched_getaffinity(0))
        make_cert(self.dir, "client", client=True)
        # (the listen side's extra keys, the client certificate presented)
        rows = [({"client-auth": "required", "ca": ["ca.crt"]}, "client"),
                ({"ticket-keys": self.keys_file(key_line())}, None)]
        for extra, cert in rows:
            with self.subTest(extra=extra):
                svc, port, _ = self.start(**extra)
                for version in VERSIONS:
                    resumed, session = self.connect(port, version, cert=cert)
                    self.assertFalse(resumed, version)
                    for _ in range(workers + 1):
                        self.assertEqual(self.connect(port, version, session, cert=cert)[0], True,
                                         version)
                self.assertEqual(svc.stop(), 0)


class SharedKeys(TicketCase):
    def test_instances_share_keys_through_a_rotation(self):
        old, new = key_line(), key_line()
        keys = self.keys_file(old)
        a, port_a, _ = self.start(**{"ticket-keys": keys})
        b, port_b, _ = self.start(self.second_dir(), **{"ticket-keys": keys})
        before = {}
        for version in VERSIONS:
            _, before[version] = self.connect(port_a, version)
            self.assertEqual(self.connect(port_b, version, before[version])[0], True, version)

        # A new key in front: old tickets still open, new ones are sealed with it.
        self.keys_file("# rotated", new, "", old)
        for svc in (a, b):
            self.assertEqual(svc.reload(), RELOADED)
        during = {}
        for version in VERSIONS:
            self.assertEqual(self.connect(port_b, version, before[version])[0], True, version)
            _, during[version] = self.connect(port_a, version)

        # The old key leaves: its tickets are refused, the new key's open.
        self.keys_file(new)
        for svc in (a, b):
            self.assertEqual(svc.reload(), RELOADED)
        for version in VERSIONS:
            self.assertEqual(self.connect(port_b, version, before[version])[0], False, version)
            self.assertEqual(self.connect(port_b, version, during[version])[0], True, version)


@unittest.skipUnless(ROOT, "the launcher road drops root's rights")
class LauncherRoad(SharedKeys):
    """The daemon process runs as nobody and the key files are root's alone:
    the reader reads the ticket keys again at every reload."""
    road, key_mode = "launcher", 0o600

    def directory(self):
        self.account = AccountDir().__enter__()
        self.addCleanup(self.account.__exit__, None, None, None)
        return self.account.path

    def top(self):
        return {"user": "nobody", "group": "nogroup"}

    def binary(self):
        return self.account.binary


class KeyFiles(TicketCase):
    def test_malformed_files_are_refused_at_load(self):
        short = base64.b64encode(os.urandom(79)).decode()
        rows = [
            (["# keys", "", key_line(), short], "line 4: not base64 of an 80-byte key"),
            ([key_line()[:-4] + "*==="], "line 1: not base64 of an 80-byte key"),
            (["# no key", ""], "no key in the file"),
        ]
        port = free_port()
        for lines, error in rows:
            with self.subTest(error=error):
                keys = self.keys_file(*lines)
                tunnel = {"listen": tls_listen(port, **{"ticket-keys": "tickets.keys"}),
                          "connect": connect_to(self.greeter)}
                path = self.write_config(self.tmp.path, [tunnel])
                status, _, err = run(["--foreground", "--mono", "--config", path])
                self.assertEqual(status, 2)
                self.assertEqual(
                    err,
                    b"WARNING: Failed to load ticket key file: %s.\n         Error: %s.\n"
                    b"ABORTED: Failed read certiticate or private key files.\n"
                    % (keys.encode(), error.encode()))

    def test_a_missing_file_fails_a_reload_and_the_keys_stay(self):
        keys = self.keys_file(key_line())
        svc, port, _ = self.start(**{"ticket-keys": keys})
        _, session = self.connect(port, "-tls1_3")
        os.rename(keys, keys + ".gone")
        printed = svc.reload(b"WARNING: Reload failed; the running configuration stays.\n")
        self.assertIn(b"WARNING: Failed to read ticket key file: %s.\n" % keys.encode(), printed)
        self.assertEqual(self.connect(port, "-tls1_3", session)[0], True)

    def test_reload_on_change_takes_up_a_rotation(self):
        old = key_line()
        keys = self.keys_file(old)
        svc, port, _ = self.start(top={"reload-on-change": True}, **{"ticket-keys": keys})
        _, session = self.connect(port, "-tls1_3")
        self.keys_file(key_line(), old)
        svc.wait_stderr(RELOADED)
        self.assertEqual(self.connect(port, "-tls1_3", session)[0], True)
        self.keys_file(key_line())
        svc.wait_stderr(RELOADED, 2)
        self.assertEqual(self.connect(port, "-tls1_3", session)[0], False)

    def test_the_keys_never_show(self):
        line = key_line()
        self.keys_file(line)
        port = free_port()
        tunnel = {"listen": tls_listen(port, **{"ticket-keys": "tickets.keys"}),
                  "connect": connect_to(self.greeter)}
        path = self.write_config(self.tmp.path, [tunnel])
        status, out, err = run(["--showcfg", "--mono", "--config", path])
        self.assertEqual(status, 0, err)
        self.assertIn(b'"ticket-keys": "tickets.keys"', out)
        self.assertNotIn(line[:20].encode(), out + err)
        del tunnel["listen"]["ticket-keys"]
        status, out, _ = run(["--showcfg", "--mono", "--config", self.write_config(self.tmp.path, [tunnel])])
        self.assertNotIn(b"ticket-keys", out)


if __name__ == "__main__":
    unittest.main()
