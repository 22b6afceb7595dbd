"""Certificate revocation lists (`crl`): revoked client and backend
certificates are refused and reported, expired lists refuse what they cover,
files without a CRL fail loading, and a reload picks up a replaced list."""
import json
import os
import shutil
import subprocess
import threading
import unittest

from certs import make_cert, make_crl, make_intermediate
from harness import BIN, WAIT, AccountDir, EchoServer, free_port, listening, tunnel_name, wait_until, warning
from test_loading import FATAL, reports
from test_reload import RELOADED, ROOT, Running
from tlsrig import CertsCase, TlsEcho, attempt, client_context, plain_exchange, serve, tls_tunnel

VERIFY_FAILED = "Error: tls: failed to verify certificate: "


class CrlCase(CertsCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        d = cls.certs.dir
        make_cert(d, "revoked", cn="revoked", san="DNS:revoked", client=True)
        make_cert(d, "revoked-server")
        make_crl(d, "clean")
        make_crl(d, "revoking", revoked=("revoked", "revoked-server"))
        make_crl(d, "expired", expired=True)
        make_crl(d, "other", ca="other")
        # A chain of three: ca, the intermediate, the client.
        make_intermediate(d, "inter")
        make_cert(d, "inter-client", ca="inter", cn="inter-client", san="DNS:inter-client", client=True)
        cls.certs.tmp.write("inter-client-chain.crt",
                            cls.certs.text("inter-client.crt") + cls.certs.text("inter.crt"))
        make_crl(d, "inter-clean", ca="inter")
        make_crl(d, "revoking-inter", revoked=("inter",))
        cls.backend = EchoServer()

    @classmethod
    def tearDownClass(cls):
        cls.backend.close()
        super().tearDownClass()

    def crl_fields(self, *names):
        paths = [self.certs.path(n + ".crl") for n in names]
        return {"crl": paths, "crl_pem": [{"cert": p, "cert_pem": self.certs.text(os.path.basename(p))}
                                          for p in paths]}


class ClientRevocation(CrlCase):
    def test_modes_and_lists(self):
        # A client without a certificate, with a good one and with a revoked one.
        rows = [
            ("required", ("revoking",), "refused", "ok", "refused"),
            ("optional", ("revoking",), "ok", "ok", "refused"),
            ("required", ("clean",), "refused", "ok", "ok"),
            # Not verified against CAs, so not against CRLs either.
            ("any", ("revoking",), "refused", "ok", "ok"),
            # Fail closed: an expired list, or none from the leaf's issuer.
            ("required", ("expired",), "refused", "refused", "refused"),
            ("required", ("other",), "refused", "refused", "refused"),
            ("required", ("other", "revoking"), "refused", "ok", "refused"),
        ]
        err, tunnels = self.run_rows(rows, ("client", "revoked"), 0)
        for reason, row in (("CRL has expired", 4), ("unable to get certificate CRL", 5)):
            with self.subTest(reason=reason):
                self.assertIn(": %s.\n         %s%s.\n" % (tunnel_name(tunnels[row]), VERIFY_FAILED, reason),
                              err)

    def test_chain(self):
        # The leaf's issuer must have a CRL; the CAs above it are checked
        # where their issuer's CRL is listed.
        rows = [
            ("required", ("inter-clean",), "refused", "ok"),
            ("required", ("inter-clean", "clean"), "refused", "ok"),
            ("required", ("inter-clean", "revoking-inter"), "refused", "refused"),
            ("required", ("revoking",), "refused", "refused"),
        ]
        self.run_rows(rows, ("inter-client-chain",), 2)

    def run_rows(self, rows, certs, revoked_row):
        """Each row: client-auth, CRL files, then the outcome for a client
        without a certificate and for each of `certs`. The report of row
        `revoked_row` says why."""
        tunnels = [tls_tunnel(self.backend.port, listen={
            "certs": [self.certs.pair("server")], "client-auth": auth,
            "ca_pem": self.certs.items("ca"), **self.crl_fields(*crls)}) for auth, crls, *_ in rows]
        for t in tunnels:
            t["log-handshake-failures"] = True
        svc = serve(self, tunnels)
        for row, t in zip(rows, tunnels):
            for cert, want in zip((None, *certs), row[2:]):
                with self.subTest(row=row[:2], cert=cert):
                    ctx = client_context(self.certs, cert=cert, verify=False)
                    self.assertEqual(attempt(t["listen"]["port"], ctx), want)
        self.assertIn(": %s.\n         %scertificate revoked.\n" % (tunnel_name(tunnels[revoked_row]),
                                                                  VERIFY_FAILED), svc.stderr().decode())
        return svc.stderr().decode(), tunnels

    def test_openssl_s_client(self):
        t = tls_tunnel(self.backend.port, listen={
            "certs": [self.certs.pair("server")], "client-auth": "required",
            "ca_pem": self.certs.items("ca"), **self.crl_fields("revoking")})
        serve(self, [t])
        for cert, want in (("client", [b"ping\n"]), ("revoked", [b""])):
            with self.subTest(cert=cert):
                proc = subprocess.Popen(
                    ["openssl", "s_client", "-connect", "127.0.0.1:%d" % t["listen"]["port"], "-quiet",
                     "-cert", self.certs.path(cert + ".crt"), "-key", self.certs.path(cert + ".key")],
                    stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
                line = []
                reader = threading.Thread(target=lambda: line.append(proc.stdout.readline()))
                reader.start()
                try:
                    proc.stdin.write(b"ping\n")
                    proc.stdin.flush()
                except BrokenPipeError:  # refused before the line went
                    pass
                reader.join(WAIT)
                proc.kill()
                proc.communicate(timeout=WAIT)
                self.assertEqual(line, want)


class BackendRevocation(CrlCase):
    def test_revoked_backend_refused(self):
        # Each row: the backend's certificate, server-verify, then whether the
        # bytes come back.
        rows = [("server", "", True), ("revoked-server", "", False), ("revoked-server", "skip", True)]
        tunnels = []
        for cert, mode, _ in rows:
            backend = TlsEcho(self.certs, cert)
            self.addCleanup(backend.close)
            tunnels.append(tls_tunnel(backend.port, connect={
                "tls": True, "server-name": "localhost", "server-verify": mode,
                "ca": [self.certs.path("ca.crt")], "ca_pem": self.certs.items("ca"),
                **self.crl_fields("revoking")}))
        svc = serve(self, tunnels)
        for (cert, mode, ok), t in zip(rows, tunnels):
            with self.subTest(cert=cert, mode=mode):
                self.assertEqual(plain_exchange(t["listen"]["port"]), b"ping\n" if ok else b"")
        svc.wait_stderr(warning("Failed to dial to backend server: %s." % tunnel_name(tunnels[1])) +
                        b"         " + VERIFY_FAILED.encode() + b"certificate revoked.\n")


class CrlFiles(CrlCase):
    def config(self, crl, port=1, d=None, mode=0o644, **top):
        """A configuration file in d (the certificates' directory by
        default) whose listen side checks clients against the CRL files
        `crl`, named relative to it."""
        tunnels = [{"listen": {"address": "127.0.0.1", "port": port, "client-auth": "required",
                               "certs": [{"cert": "server.crt", "key": "server.key"}],
                               "ca": ["ca.crt"], "crl": crl},
                    "connect": {"address": "127.0.0.1", "port": self.backend.port, "timeout": 5}}]
        path = os.path.join(d or self.certs.dir, "crl-config.json")
        with open(path + ".new", "w") as f:
            json.dump({**top, "tunnels": tunnels}, f)
        os.chmod(path + ".new", mode)
        os.rename(path + ".new", path)
        return path

    def test_loading(self):
        missing = self.certs.path("missing.crl")
        cases = [
            ("a CA file is no CRL file", ["ca.crt"],
             [("WARNING: Failed to load CRL file: %s." % self.certs.path("ca.crt"), None)]),
            ("a missing file", ["missing.crl"],
             [("WARNING: Failed to read CRL file: %s." % missing,
               "open %s: no such file or directory" % missing)]),
        ]
        for title, crl, expected in cases:
            with self.subTest(title):
                p = subprocess.run([BIN, "--foreground", "--mono", "--config", self.config(crl)],
                                   capture_output=True, timeout=60, env={"PATH": os.environ["PATH"]})
                self.assertEqual(p.returncode, 2)
                self.assertEqual(reports(p.stderr), expected + [("ABORTED: " + FATAL, None)])

    def test_expired_list_warns_at_start(self):
        port = free_port()
        running = Running(self, self.config(["expired.crl"], port))
        running.wait_stderr(b"Start successfully.")
        self.assertIn(warning("CRL file has expired, the certificates it covers are refused: %s."
                              % self.certs.path("expired.crl")), running.stderr())
        self.assertEqual(attempt(port, client_context(self.certs, cert="client")), "refused")

    def test_reload_reads_the_replaced_list(self):
        self.reload_on("foreground", self.certs.dir, BIN)

    @unittest.skipUnless(ROOT, "the launcher road needs root to switch accounts")
    def test_reload_on_the_launcher_road(self):
        # Every file root's alone: only the reader the launcher left behind
        # can read the replaced list for the daemon process.
        with AccountDir() as account:
            for name in ("server.crt", "server.key", "ca.crt"):
                shutil.copy(self.certs.path(name), account.path)
                os.chmod(os.path.join(account.path, name), 0o600)
            self.reload_on("launcher", account.path, account.binary, mode=0o600,
                           user="nobody", group="nogroup")

    def reload_on(self, road, d, binary, mode=0o644, **top):
        port = free_port()
        live = os.path.join(d, "live.crl")

        def install(source):
            shutil.copy(self.certs.path(source + ".crl"), live + ".new")
            os.chmod(live + ".new", mode)
            os.rename(live + ".new", live)

        install("revoking")
        running = Running(self, self.config(["live.crl"], port, d, mode, **top), road=road, binary=binary)
        wait_until(lambda: listening(port), "the listener")
        revoked = client_context(self.certs, cert="revoked")
        good = client_context(self.certs, cert="client")
        self.assertEqual((attempt(port, revoked), attempt(port, good)), ("refused", "ok"))
        for source, want in (("clean", "ok"), ("revoking", "refused")):
            with self.subTest(road=road, source=source):
                install(source)
                running.reload(RELOADED)
                self.assertEqual((attempt(port, revoked), attempt(port, good)), (want, "ok"))
        running.stop()


if __name__ == "__main__":
    unittest.main()
