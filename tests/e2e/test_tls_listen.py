"""TLS termination end to end: the built binary's TLS listener in front of a
plain echo backend, against Python ssl and openssl s_client as clients."""
import hashlib
import os
import socket
import ssl
import subprocess
import threading
import time
import unittest

from certs import encrypt_key
from harness import WAIT, EchoServer, Service, aborted, tunnel_name, warning
from tlsrig import CertsCase, Exchange, attempt, client_context, serve, tls_tunnel

START = b"SUCCESS: Start successfully.\n"


class TlsListenCase(CertsCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.backend = EchoServer()

    @classmethod
    def tearDownClass(cls):
        cls.backend.close()
        super().tearDownClass()

    def terminating(self, listen=None, pairs=("server",)):
        """A tunnel terminating TLS with the given key pairs in front of the
        echo backend."""
        fields = {"certs": [self.certs.pair(p) for p in pairs], **(listen or {})}
        return tls_tunnel(self.backend.port, listen=fields)

    def client(self, **kw):
        return client_context(self.certs, **kw)

    def presenting(self, cert):
        """A client presenting exactly the chain in `cert` (or nothing): one
        that trusts no CA builds no chain of its own."""
        return self.client(cert=cert, verify=False)


class MemoryClient:
    """A TLS client whose session runs over memory: the test decides how its
    records reach the socket. The handshake has run once it is made."""

    def __init__(self, ctx, port):
        self.inc, self.out = ssl.MemoryBIO(), ssl.MemoryBIO()
        self.tls = ctx.wrap_bio(self.inc, self.out, server_hostname="localhost")
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
        while True:
            try:
                self.tls.do_handshake()
                break
            except ssl.SSLWantReadError:
                self.sock.sendall(self.out.read())
                self.inc.write(self.sock.recv(65536))

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.sock.close()

    def receive(self, size):
        """Reads until `size` bytes came through the session."""
        got = b""
        while len(got) < size:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise AssertionError("the connection ended after %d bytes" % len(got))
            self.inc.write(chunk)
            try:
                while True:
                    got += self.tls.read(65536)
            except ssl.SSLWantReadError:
                pass
        return got


class Termination(TlsListenCase):
    def test_relays_both_ways_through_tls(self):
        t = self.terminating()
        svc = serve(self, [t])
        port = t["listen"]["port"]
        data = os.urandom(4 << 20)
        done = Exchange(port, self.client(), data, "localhost")
        self.assertEqual(done.peer, self.certs.der("server"))
        self.assertEqual(hashlib.sha256(done.reply).digest(), hashlib.sha256(data).digest())

        # openssl s_client, verifying the server against the CA.
        proc = subprocess.Popen(["openssl", "s_client", "-connect", "127.0.0.1:%d" % port,
                                 "-servername", "localhost", "-CAfile", self.certs.path("ca.crt"),
                                 "-verify_return_error", "-quiet"],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL)
        line = []
        reader = threading.Thread(target=lambda: line.append(proc.stdout.readline()))
        reader.start()
        proc.stdin.write(b"through s_client\n")
        proc.stdin.flush()
        reader.join(WAIT)
        proc.kill()
        proc.communicate(timeout=WAIT)
        self.assertEqual(line, [b"through s_client\n"])
        self.assertEqual(svc.stderr(), START)

    def test_records_arriving_with_the_handshake(self):
        """The client's Finished message and a burst of small records reach
        the listener in one write: the session takes them all in with the
        handshake, and every record must still be relayed though the socket
        has nothing more to announce."""
        t = self.terminating()
        serve(self, [t])
        records = [os.urandom(1000) for _ in range(40)]
        with MemoryClient(self.client(), t["listen"]["port"]) as c:
            for r in records:
                c.tls.write(r)
            c.sock.sendall(c.out.read())  # our Finished and all the records at once
            self.assertEqual(c.receive(40 * 1000), b"".join(records))

    def test_records_split_across_reads(self):
        """Records reach the listener cut at every kind of place, a piece at
        a time: inside a record's header, inside its body, several records
        and a part of the next at once. Every byte comes back, in order."""
        t = self.terminating()
        serve(self, [t])
        data = os.urandom(1 << 20)
        pieces = [1, 3, 2, 5, 4097, 16 * 1024 + 7, 70000, 300000]
        with MemoryClient(self.client(), t["listen"]["port"]) as c:
            c.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            c.sock.sendall(c.out.read())  # our Finished
            for at in range(0, len(data), 16 * 1024):
                c.tls.write(data[at:at + 16 * 1024])
            wire = c.out.read()
            got = []
            reader = threading.Thread(target=lambda: got.append(c.receive(len(data))))
            reader.start()
            at, n = 0, 0
            while at < len(wire):
                piece = pieces[n % len(pieces)]
                c.sock.sendall(wire[at:at + piece])
                at, n = at + piece, n + 1
                if piece < 100:
                    time.sleep(0.005)  # a piece of its own for the listener's read
            reader.join(WAIT)
            self.assertFalse(reader.is_alive(), "the echo did not come back whole")
        self.assertEqual(hashlib.sha256(got[0]).digest(), hashlib.sha256(data).digest())

    def test_server_name_picks_the_certificate(self):
        t = self.terminating(pairs=("server", "second"))
        serve(self, [t])
        no_check = self.client(verify=False)
        cases = [("second.test", "second"), ("localhost", "server"),
                 ("nothing.test", "server"), (None, "server")]
        for hostname, want in cases:
            with self.subTest(hostname=hostname):
                done = Exchange(t["listen"]["port"], no_check, b"sni", hostname)
                self.assertEqual(done.reply, b"sni")
                self.assertEqual(done.peer, self.certs.der(want))

    def test_key_type_follows_the_offered_suites(self):
        # Below TLS 1.3 a key can only serve the cipher suites of its own
        # type: the pair is chosen among those the client's suites allow.
        t = self.terminating(pairs=("server-rsa", "server"))
        serve(self, [t])
        cases = [(None, None, "server-rsa"),
                 (ssl.TLSVersion.TLSv1_2, "ECDHE-ECDSA-AES128-GCM-SHA256", "server"),
                 (ssl.TLSVersion.TLSv1_2, "ECDHE-RSA-AES128-GCM-SHA256", "server-rsa"),
                 (ssl.TLSVersion.TLSv1_2, "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384",
                  "server-rsa")]
        for maximum, suites, want in cases:
            with self.subTest(maximum=maximum, suites=suites):
                ctx = self.client(verify=False, maximum=maximum)
                if suites:
                    ctx.set_ciphers(suites)
                done = Exchange(t["listen"]["port"], ctx, b"kt", "localhost")
                self.assertEqual(done.reply, b"kt")
                self.assertEqual(done.peer, self.certs.der(want))

    def test_failed_key_pairs(self):
        """A pair whose key belongs to another certificate is passed over with
        a warning; with no pair left the tunnel cannot start."""
        good = self.terminating(listen={"certs": [self.certs.pair("server", "second.key"),
                                                  self.certs.pair("second")]})
        svc = serve(self, [good])
        self.assertEqual(attempt(good["listen"]["port"], self.client(), "second.test"), "ok")
        # "Start successfully." comes as soon as the tunnel tasks start.
        self.assertEqual(svc.stderr().replace(START, b""),
                         warning("Failed to load server certificate: %s." % self.certs.path("server.crt")) +
                         b"         Error: tls: private key does not match public key.\n")

        bad = self.terminating(listen={"certs": [self.certs.pair("server", "second.key")]})
        status, _, err = Service([bad]).finish()
        self.assertEqual(status, 4)
        self.assertTrue(err.endswith(
            warning("Failed to start tunnel: %s." % tunnel_name(bad)) +
            b"         Error: no server certificate could be loaded.\n" +
            b"ABORTED: No tunnels were activated.\n"), err)

    def test_encrypted_keys(self):
        ciphers = ("aes256", "des3", "des")  # AES-256-CBC, DES-EDE3-CBC, DES-CBC
        for c in ciphers:
            encrypt_key(self.certs.dir, "server.key", c + ".key", c, "pass-" + c, refused=("wrong",))
        # The right pass phrase in the configuration file: loaded on the
        # foreground road without a prompt, served by the engine.
        right = [tls_tunnel(self.backend.port, listen={"certs": [
            {"cert": self.certs.path("server.crt"), "key": self.certs.path(c + ".key"),
             "passphrase": "pass-" + c}]}) for c in ciphers]
        svc = serve(self, right, mode="--foreground")
        for c, t in zip(ciphers, right):
            with self.subTest(cipher=c):
                self.assertEqual(attempt(t["listen"]["port"], self.client()), "ok")
        self.assertNotIn(b"WARNING", svc.stderr())

        # The wrong one, handed over to a daemon: each pair fails to decode.
        wrong = [self.terminating(listen={"certs": [self.certs.pair("server", c + ".key", "wrong")]})
                 for c in ciphers]
        status, _, err = Service(wrong).finish()
        self.assertEqual(status, 4)
        for t in wrong:
            failed = warning("Failed to load server certificate: %s." % self.certs.path("server.crt"))
            self.assertIn(failed, err)
        self.assertEqual(err.count(b"Error: x509: decryption password incorrect.\n"), len(ciphers))
        self.assertEqual(err.count(b"WARNING: Failed to start tunnel: "), len(ciphers))


class OneShotBackend:
    """A loopback backend for one connection: sends `answer` (then closes
    when `close` is set) and keeps what it receives up to the end."""

    def __init__(self, test, answer=b"", close=False):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(1)
        test.addCleanup(self.sock.close)
        self.port = self.sock.getsockname()[1]
        self.received, self.ended = bytearray(), threading.Event()
        threading.Thread(target=self._serve, args=(answer, close), daemon=True).start()

    def _serve(self, answer, close):
        try:
            conn, _ = self.sock.accept()
        except OSError:  # closed at the end of a test that never connected
            return
        with conn:
            conn.settimeout(WAIT)
            try:
                conn.sendall(answer)
            except OSError:  # reset already; what came before it is still read below
                pass
            if close:
                return
            try:
                while chunk := conn.recv(65536):
                    self.received += chunk
            except OSError:
                pass
            self.ended.set()


class EndOfStream(TlsListenCase):
    def test_backend_speaking_first_and_closing(self):
        # The backend is dialed once the client's handshake is over, and
        # speaks before the client has sent a byte: its bytes arrive whole
        # and end with close_notify.
        answer = os.urandom(1 << 20)
        backend = OneShotBackend(self, answer, close=True)
        t = tls_tunnel(backend.port, listen={"certs": [self.certs.pair("server")]})
        serve(self, [t])
        with socket.create_connection(("127.0.0.1", t["listen"]["port"]), timeout=WAIT) as raw:
            with self.client().wrap_socket(raw, server_hostname="localhost",
                                           suppress_ragged_eofs=False) as s:
                got = bytearray()
                while chunk := s.recv(65536):
                    got += chunk
        self.assertEqual(bytes(got), answer)

    def test_client_ending(self):
        # close_notify from the client, or only its TCP end: the backend gets
        # everything sent before, then the end of its connection.
        for notify in (True, False):
            with self.subTest(close_notify=notify):
                backend = OneShotBackend(self)
                t = tls_tunnel(backend.port, listen={"certs": [self.certs.pair("server")]})
                svc = serve(self, [t])
                raw = socket.create_connection(("127.0.0.1", t["listen"]["port"]), timeout=WAIT)
                s = self.client().wrap_socket(raw, server_hostname="localhost")
                s.sendall(b"request")
                if notify:
                    s.unwrap().close()
                else:
                    s.close()
                self.assertTrue(backend.ended.wait(WAIT))
                self.assertEqual(bytes(backend.received), b"request")
                svc.close()


class ClientCertificates(TlsListenCase):
    def test_modes(self):
        # Each row: client-auth, then the outcome for a client without a
        # certificate, with one from our CA, and with one from another CA.
        rows = [
            ("", "ok", "ok", "ok"),
            ("no", "ok", "ok", "ok"),
            ("request", "ok", "ok", "ok"),
            ("any", "refused", "ok", "ok"),
            ("optional", "ok", "ok", "refused"),
            ("required", "refused", "ok", "refused"),
            ("Required", "refused", "ok", "refused"),
            (" required", "ok", "ok", "ok"),
            ("require", "ok", "ok", "ok"),
        ]
        self.run_rows(rows, lambda mode: {"client-auth": mode, "ca_pem": self.certs.items("ca")})

    def test_pinning(self):
        # Each row: client-auth, client-verify, pinned files, then outcomes
        # as above.
        rows = [
            ("request", "cert", ("client",), "refused", "ok", "refused"),
            ("any", "cert", ("stranger",), "refused", "refused", "ok"),
            ("required", "cert", ("client",), "refused", "ok", "refused"),
            # A pin on the issuer matches the chain a client presents.
            ("any", "cert", ("ca",), "refused", "refused", "refused"),
            ("", "cert", ("client",), "ok", "ok", "ok"),
            ("any", "Cert", ("client",), "refused", "ok", "ok"),
        ]
        self.run_rows(rows, lambda auth, verify, pinned: {
            "client-auth": auth, "client-verify": verify, "ca_pem": self.certs.items(*pinned)})

    def test_a_pin_anywhere_in_the_presented_chain(self):
        # Each row: pinned files, then the outcome for each presented chain.
        # A pinned certificate above the first counts only where the chain
        # up to it is signed link by link: a CA's certificate is public, and
        # sent along a chain it did not sign it proves nothing.
        presented = ("client-chain", "client", "stranger-chain")
        rows = [
            (("stranger", "ca"), "ok", "refused", "ok"),
            (("ca",), "ok", "refused", "refused"),
        ]
        tunnels = [self.terminating({"client-auth": "any", "client-verify": "cert",
                                     "ca_pem": self.certs.items(*pinned)}) for pinned, *_ in rows]
        serve(self, tunnels)
        for (pinned, *wants), t in zip(rows, tunnels):
            for cert, want in zip(presented, wants):
                with self.subTest(pinned=pinned, cert=cert):
                    self.assertEqual(attempt(t["listen"]["port"], self.presenting(cert)), want)

    def run_rows(self, rows, listen_of):
        tunnels = [self.terminating(listen_of(*row[:-3])) for row in rows]
        svc = serve(self, tunnels)
        for row, t in zip(rows, tunnels):
            for cert, want in zip((None, "client", "stranger"), row[-3:]):
                with self.subTest(row=row[:-3], cert=cert):
                    self.assertEqual(attempt(t["listen"]["port"], self.presenting(cert)), want)
        # A refused handshake closes both connections without a word.
        self.assertEqual(svc.stderr(), START)


class CustomSettings(TlsListenCase):
    def test_application_protocols(self):
        t = self.terminating({"custom": "nextProtos: h2, http/1.1"})
        serve(self, [t])
        cases = [(["http/1.1"], "http/1.1"), (["http/1.1", "h2"], "h2"), (["imap"], None),
                 (None, None)]
        for offered, agreed in cases:
            with self.subTest(offered=offered):
                done = Exchange(t["listen"]["port"], self.client(alpn=offered), b"alpn", "localhost")
                self.assertEqual((done.alpn, done.reply), (agreed, b"alpn"))

    def test_version_bounds(self):
        v12, v13 = ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_3
        rows = [("minVersion: tls1.3", {"maximum": v12}, None),
                ("minVersion: tls1.3", {}, "TLSv1.3"),
                ("maxVersion: tls1.2", {"minimum": v13}, None),
                ("maxVersion: tls1.2", {}, "TLSv1.2"),
                ("minVersion: TLS1.2; maxVersion: tls1.2", {"maximum": v12}, "TLSv1.2")]
        tunnels = [self.terminating({"custom": custom}) for custom, _, _ in rows]
        serve(self, tunnels)
        for (custom, bounds, agreed), t in zip(rows, tunnels):
            with self.subTest(custom=custom, client=bounds):
                try:
                    version = Exchange(t["listen"]["port"], self.client(**bounds), b"v",
                                       "localhost").version
                except (ssl.SSLError, ConnectionError):
                    version = None
                self.assertEqual(version, agreed)

    def test_resumption_by_ticket(self):
        cases = [("", ssl.TLSVersion.TLSv1_2, True), ("", ssl.TLSVersion.TLSv1_3, True),
                 ("sessionTicketsDisabled: true", ssl.TLSVersion.TLSv1_2, False),
                 ("sessionTicketsDisabled: true", ssl.TLSVersion.TLSv1_3, False)]
        tunnels = [self.terminating({"custom": custom}) for custom, _, _ in cases]
        serve(self, tunnels)
        for (custom, version, resumed), t in zip(cases, tunnels):
            with self.subTest(custom=custom, version=version):
                ctx = self.client(minimum=version, maximum=version)
                reused = []
                session = None
                for _ in range(2):
                    with socket.create_connection(("127.0.0.1", t["listen"]["port"]),
                                                  timeout=WAIT) as raw:
                        with ctx.wrap_socket(raw, server_hostname="localhost",
                                             session=session) as s:
                            # A TLS 1.3 ticket comes after the handshake.
                            s.sendall(b"r")
                            self.assertEqual(s.recv(1), b"r")
                            reused.append(s.session_reused)
                            session = s.session
                self.assertEqual(reused, [False, resumed])

    def test_invalid_texts_end_the_process(self):
        listen_bad = {"custom": "minVersion: tls9"}
        connect_bad = {"tls": True, "custom": "foo: bar"}
        cases = [
            (listen_bad, {}, "Tunnel %s listen settings is invalid.",
             'Invalid custom setting: "minVersion: tls9"'),
            # The connect side is checked first, whatever the listen side is.
            ({}, connect_bad, "Tunnel %s connect settings is invalid.",
             'Unknown custom setting: "foo"'),
            (listen_bad, connect_bad, "Tunnel %s connect settings is invalid.",
             'Unknown custom setting: "foo"'),
        ]
        for listen, connect, message, error in cases:
            with self.subTest(message=message, listen=listen):
                fields = dict(listen, certs=[self.certs.pair("server")]) if listen else {}
                t = tls_tunnel(self.backend.port, listen=fields, connect=connect)
                status, out, err = Service([t]).finish()
                self.assertEqual((status, out), (2, b"\n\n"))
                self.assertTrue(err.endswith(aborted(message % tunnel_name(t), error)), err)

        # Without tls the connect side's text is never looked at.
        t = tls_tunnel(self.backend.port, connect={"custom": "foo: bar"})
        svc = serve(self, [t])
        self.assertEqual(svc.stderr(), START)


if __name__ == "__main__":
    unittest.main()
