"""TLS toward the backend end to end: a plain listener of the built binary in
front of TLS backends (Python ssl and openssl s_server)."""
import os
import socket
import ssl
import time
import unittest

from harness import tunnel_name, warning
from tlsrig import CertsCase, SServer, TlsEcho, plain_exchange, serve, tls_tunnel

START = b"SUCCESS: Start successfully.\n"


def dial_failed(t, error):
    return (warning("Failed to dial to backend server: %s." % tunnel_name(t)) +
            b"         Error: " + error.encode() + b".\n")


class TlsConnectCase(CertsCase):

    def originating(self, backend_port, ca=("ca",), **connect):
        """A plain listener dialing the backend over TLS, trusting `ca`."""
        fields = {"tls": True, "ca": [self.certs.path(n + ".crt") for n in ca],
                  "ca_pem": self.certs.items(*ca), **connect}
        return tls_tunnel(backend_port, connect=fields)

    def backend(self, cert="server", **kw):
        b = TlsEcho(self.certs, cert, **kw)
        self.addCleanup(b.close)
        return b


class ServerVerification(TlsConnectCase):
    def test_modes(self):
        verify_failed = "tls: failed to verify certificate: "
        # Each row: server-verify, the backend's certificate, the CA files,
        # then the outcome: None when the bytes come back, else the error.
        rows = [
            ("skip", "foreign", ("ca",), None),
            ("skip", "expired", ("ca",), None),
            ("", "server", ("ca",), None),
            ("", "elsewhere", ("ca",), verify_failed + "hostname mismatch"),
            ("", "expired", ("ca",), verify_failed + "certificate has expired"),
            ("", "foreign", ("ca",), verify_failed + "unable to get local issuer certificate"),
            ("SKIP", "foreign", ("ca",), verify_failed + "unable to get local issuer certificate"),
            ("cert", "server", ("server",), None),
            ("cert", "server", ("ca",), "Failed to verify server certificate"),
            ("cert", "server-chain", ("ca",), None),
            ("cert", "foreign", ("foreign",), None),
            ("cert", "elsewhere", ("elsewhere",), verify_failed + "hostname mismatch"),
            # Pinned, yet expired; not pinned and from an unknown CA.
            ("cert", "expired", ("expired",), verify_failed + "certificate has expired"),
            ("cert", "foreign", ("ca",), verify_failed + "unable to get local issuer certificate"),
        ]
        tunnels = []
        for mode, cert, ca, _ in rows:
            tunnels.append(self.originating(self.backend(cert).port, ca, **{
                "server-verify": mode, "server-name": "localhost"}))
        svc = serve(self, tunnels)
        for (mode, cert, ca, error), t in zip(rows, tunnels):
            with self.subTest(mode=mode, cert=cert, ca=ca):
                reply = plain_exchange(t["listen"]["port"])
                if error is None:
                    self.assertEqual(reply, b"ping\n")
                else:
                    self.assertEqual(reply, b"")
                    svc.wait_stderr(dial_failed(t, error))
        self.assertEqual(svc.stderr().count(b"WARNING"), sum(1 for r in rows if r[-1]))

    def test_server_name(self):
        # Each row: connect address, server-name, the name the backend is
        # asked for (an IP address is verified, never sent).
        rows = [("127.0.0.1", "", None), ("127.0.0.1", "localhost", "localhost"),
                ("localhost", "", "localhost"), ("::1", "", None)]
        backends = [self.backend(host="::1" if addr == "::1" else "127.0.0.1")
                    for addr, _, _ in rows]
        tunnels = [self.originating(b.port, address=addr, **{"server-name": name})
                   for b, (addr, name, _) in zip(backends, rows)]
        serve(self, tunnels)
        for b, t, (addr, name, sent) in zip(backends, tunnels, rows):
            with self.subTest(address=addr, server_name=name):
                self.assertEqual(plain_exchange(t["listen"]["port"]), b"ping\n")
                self.assertEqual(b.names, [sent])


class ClientCertificates(TlsConnectCase):
    def test_toward_a_backend_that_requires_them(self):
        backend = SServer(self, self.certs, "-Verify", "1", "-CAfile", self.certs.path("ca.crt"))
        pair = self.certs.pair
        # Each row: the client key pairs, extra connect fields, the reply.
        rows = [
            ([pair("client")], {}, b"gnip\n"),
            # The pair whose issuer the backend asks for is the one presented.
            ([pair("stranger"), pair("client")], {}, b"gnip\n"),
            ([pair("stranger")], {}, b""),
            ([], {}, b""),
        ]
        for pairs, extra, reply in rows:
            with self.subTest(pairs=[p["cert"] for p in pairs]):
                t = self.originating(backend.port, certs=pairs, **extra)
                svc = serve(self, [t])
                self.assertEqual(plain_exchange(t["listen"]["port"]), reply)
                svc.close()

    def test_warnings_come_with_every_connection(self):
        backend = SServer(self, self.certs, "-Verify", "1", "-CAfile", self.certs.path("ca.crt"))
        key_only = self.certs.tmp.write("key-only.crt", self.certs.text("client.key"))
        t = self.originating(backend.port, certs=[self.certs.pair("client", "server.key"),
                                                   self.certs.pair("client")])
        t["connect"]["ca"].append(key_only)
        t["connect"]["ca_pem"].append({"cert": key_only, "cert_pem": self.certs.text("client.key")})
        svc = serve(self, [t])
        per_conn = (warning("Failed to load client certificate and private key: %s - 0." % tunnel_name(t)) +
                    b"         Error: tls: private key does not match public key.\n" +
                    warning("Falied to load CA certificate file: %s." % key_only))
        for n in (1, 2):
            self.assertEqual(plain_exchange(t["listen"]["port"]), b"gnip\n")
            svc.wait_stderr(per_conn, count=n)
        self.assertEqual(svc.stderr(), START + per_conn * 2)


class Dial(TlsConnectCase):
    def test_timeout_bounds_connect_and_handshake(self):
        # A backend that takes the connection and never answers the handshake.
        silent = socket.socket()
        silent.bind(("127.0.0.1", 0))
        silent.listen(8)
        self.addCleanup(silent.close)
        port = silent.getsockname()[1]
        for timeout, at_least, at_most in ((1, 0.9, 4), (-1, 0, 1)):
            with self.subTest(timeout=timeout):
                t = self.originating(port, timeout=timeout)
                svc = serve(self, [t])
                started = time.monotonic()
                self.assertEqual(plain_exchange(t["listen"]["port"]), b"")
                took = time.monotonic() - started
                self.assertGreaterEqual(took, at_least)
                self.assertLess(took, at_most)
                svc.wait_stderr(dial_failed(t, "dial tcp 127.0.0.1:%d: i/o timeout" % port))
                svc.close()

    def test_application_protocols_and_versions(self):
        # Each row: the backend's settings, the connect custom text, the
        # protocol the backend agreed to (or False when the dial fails).
        rows = [
            ({"alpn": ["h2"]}, "nextProtos: http/1.1, h2", "h2"),
            ({"alpn": ["imap"]}, "nextProtos: h2", None),
            ({"maximum": ssl.TLSVersion.TLSv1_2}, "minVersion: tls1.2", None),
            ({"maximum": ssl.TLSVersion.TLSv1_2}, "minVersion: tls1.3", False),
        ]
        backends = [self.backend(**kw) for kw, _, _ in rows]
        tunnels = [self.originating(b.port, custom=custom) for b, (_, custom, _) in zip(backends, rows)]
        svc = serve(self, tunnels)
        for b, t, (kw, custom, agreed) in zip(backends, tunnels, rows):
            with self.subTest(backend=kw, custom=custom):
                reply = plain_exchange(t["listen"]["port"])
                if agreed is False:
                    self.assertEqual(reply, b"")
                    svc.wait_stderr(warning("Failed to dial to backend server: %s." % tunnel_name(t)))
                else:
                    self.assertEqual(reply, b"ping\n")
                    self.assertEqual(b.protocols, [agreed])



def two_workers():
    """Runs the service on two CPUs: two workers, which take the accepted
    connections in turn."""
    os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:2])


class Resumption(TlsConnectCase):
    def test_backend_sees_resumed_sessions(self):
        if len(os.sched_getaffinity(0)) < 2:
            self.skipTest("needs two CPUs")
        # Each row: the backend's highest version, resume-sessions, what the
        # backend saw of six dials in a row: each worker's first dial is a
        # full handshake, its later ones resume (tickets of TLS 1.3 come
        # after the handshake).
        full, resumed = [False] * 2, [True] * 4
        rows = [(None, True, full + resumed),
                (ssl.TLSVersion.TLSv1_2, True, full + resumed),
                (None, False, full * 3),
                (None, None, full * 3)]
        backends = [self.backend(maximum=maximum) for maximum, _, _ in rows]
        tunnels = []
        for b, (_, resume, _) in zip(backends, rows):
            extra = {} if resume is None else {"resume-sessions": resume}
            tunnels.append(self.originating(b.port, **{"server-name": "localhost", **extra}))
        serve(self, tunnels, preexec=two_workers)
        for b, t, (maximum, resume, seen) in zip(backends, tunnels, rows):
            with self.subTest(maximum=maximum, resume=resume):
                for _ in seen:
                    self.assertEqual(plain_exchange(t["listen"]["port"]), b"ping\n")
                self.assertEqual(b.reused, seen)

    def test_changed_certificate_is_verified_again(self):
        b = self.backend()
        t = self.originating(b.port, **{"server-name": "localhost", "resume-sessions": True})
        svc = serve(self, [t], preexec=lambda: os.sched_setaffinity(0, {min(os.sched_getaffinity(0))}))
        for _ in range(2):
            self.assertEqual(plain_exchange(t["listen"]["port"]), b"ping\n")
        self.assertEqual(b.reused, [False, True])
        # Restarted with a certificate for another name: the session from
        # before does not vouch for it.
        good = b.ctx
        b.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        b.ctx.load_cert_chain(self.certs.path("elsewhere.crt"), self.certs.path("elsewhere.key"))
        self.assertEqual(plain_exchange(t["listen"]["port"]), b"")
        svc.wait_stderr(dial_failed(t, "tls: failed to verify certificate: hostname mismatch"))
        # Back to the first: its old ticket is not offered any more.
        b.ctx = good
        for _ in range(2):
            self.assertEqual(plain_exchange(t["listen"]["port"]), b"ping\n")
        self.assertEqual(b.reused, [False, True, False, True])


if __name__ == "__main__":
    unittest.main()
