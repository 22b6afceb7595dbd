"""The limits that make the tunnel service safe on a public address, end to
end: a TLS client's handshake before the backend is dialed and within the
handshake limit, the idle limit of relays, max-connections, the pause after a
failed accept and a shortage of descriptors, and the report of failed
handshakes."""
import os
import re
import resource
import socket
import ssl
import time
import unittest

from harness import WAIT, Backend, Service, echo, free_port, listening, tunnel_name, wait_until, warning
from tlsrig import CertsCase, TlsEcho, attempt, client_context, serve, tls_tunnel

START = b"SUCCESS: Start successfully.\n"


def first_flight(ctx):
    """A client session of `ctx` over memory, its first flight sent there:
    (session, incoming BIO, the first flight)."""
    inc, out = ssl.MemoryBIO(), ssl.MemoryBIO()
    tls = ctx.wrap_bio(inc, out, server_hostname="localhost")
    try:
        tls.do_handshake()
    except ssl.SSLWantReadError:
        pass
    return tls, inc, out.read()


class Stalled:
    """A client that stops in the middle of its TLS handshake, in one of
    several ways, and never goes of its own accord."""

    KINDS = ("silent", "half a ClientHello", "a record announced and never sent",
             "a certificate never sent")

    def __init__(self, test, port, kind, ctx=None):
        self.kind = kind
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
        test.addCleanup(self.sock.close)
        self.opened = time.monotonic()
        if kind == "half a ClientHello":
            hello = first_flight(ctx)[2]
            self.sock.sendall(hello[:len(hello) // 2])
        elif kind == "a record announced and never sent":
            # A handshake record header announcing 16 KiB, and 10 bytes of it.
            self.sock.sendall(bytes([22, 3, 1, 0x40, 0]) + bytes(10))
        elif kind == "a certificate never sent":
            # Up to the server's flight that asks for a certificate, which
            # the client never answers.
            _, inc, hello = first_flight(ctx)
            self.sock.sendall(hello)
            inc.write(self.sock.recv(65536))

    def seconds_to_end(self, timeout):
        """Seconds from the connect until the tunnel closed the connection,
        or None when it is still open after `timeout` more seconds."""
        self.sock.settimeout(timeout)
        try:
            while self.sock.recv(65536):
                pass
        except (ConnectionResetError, BrokenPipeError):
            pass
        except TimeoutError:
            return None
        return time.monotonic() - self.opened


class LimitsCase(CertsCase):
    def setUp(self):
        self.backend = Backend(echo)
        self.addCleanup(self.backend.close)

    def terminating(self, listen=None, **extra):
        return dict(tls_tunnel(self.backend.port,
                               listen={"certs": [self.certs.pair("server")], **(listen or {})}),
                    **extra)

    def client(self, **kw):
        return client_context(self.certs, **kw)


class HandshakeLimit(LimitsCase):
    def test_stalled_clients_are_closed_and_never_reach_the_backend(self):
        limited = self.terminating({"handshake-timeout": 2, "client-auth": "required",
                                    "ca_pem": self.certs.items("ca")})
        unlimited = self.terminating({"handshake-timeout": 0})
        svc = serve(self, [limited, unlimited])
        port = limited["listen"]["port"]
        with_cert = self.client(cert="client")
        stalled = [Stalled(self, port, kind, with_cert) for kind in Stalled.KINDS for _ in range(5)]
        waiting = Stalled(self, unlimited["listen"]["port"], "silent")
        # Ordinary clients are served meanwhile, each dialing the backend.
        served = 0
        while time.monotonic() - stalled[-1].opened < 1.5:
            self.assertEqual(attempt(port, with_cert), "ok")
            served += 1
        for s in stalled:
            with self.subTest(kind=s.kind):
                took = s.seconds_to_end(WAIT)
                self.assertIsNotNone(took, "still open")
                self.assertGreaterEqual(took, 2.0)
                self.assertLess(took, 4.0)
        # Without a limit, a silent client waits as long as it likes, with no
        # backend connection either.
        self.assertIsNone(waiting.seconds_to_end(0.5))
        self.assertEqual(self.backend.accepted, served)
        self.assertEqual(svc.stderr(), START)

    def test_per_connection_warnings_wait_for_the_handshake(self):
        """The connect side's warnings of every connection come with its
        dial, after the client's handshake: a failed handshake has none."""
        backend = TlsEcho(self.certs)
        self.addCleanup(backend.close)
        key_only = self.certs.tmp.write("key-only.crt", self.certs.text("client.key"))
        t = tls_tunnel(backend.port, listen={"certs": [self.certs.pair("server")]},
                       connect={"tls": True, "server-name": "localhost",
                                "ca": [self.certs.path("ca.crt"), key_only],
                                "ca_pem": self.certs.items("ca") +
                                [{"cert": key_only, "cert_pem": self.certs.text("client.key")}]})
        svc = serve(self, [t])
        per_conn = warning("Falied to load CA certificate file: %s." % key_only)
        port = t["listen"]["port"]
        with socket.create_connection(("127.0.0.1", port), timeout=WAIT) as s:
            s.sendall(b"GET / HTTP/1.0\r\n\r\n")
            self.assertEqual(s.recv(100), b"")
        self.assertEqual(attempt(port, self.client()), "ok")
        svc.wait_stderr(per_conn)
        self.assertEqual(svc.stderr(), START + per_conn)


class IdleLimit(LimitsCase):
    def test_idle_relays_end_and_busy_ones_stay(self):
        ended = {}

        def note_end(conn):
            peer = conn.getpeername()
            echo(conn)
            ended[peer] = time.monotonic()

        backend = Backend(note_end)
        self.addCleanup(backend.close)
        plain = dict(tls_tunnel(backend.port), **{"idle-timeout": 2})
        tls = dict(tls_tunnel(backend.port, listen={"certs": [self.certs.pair("server")]}),
                   **{"idle-timeout": 2})
        unlimited = tls_tunnel(backend.port)
        serve(self, [plain, tls, unlimited])

        def open_relay(t):
            s = socket.create_connection(("127.0.0.1", t["listen"]["port"]), timeout=WAIT)
            if t is tls:
                s = self.client().wrap_socket(s, server_hostname="localhost")
            self.addCleanup(s.close)
            s.sendall(b"hello")
            self.assertEqual(s.recv(5), b"hello")
            return s

        relays = {(name, busy): open_relay(t) for name, t in
                  (("plain", plain), ("TLS", tls), ("no limit", unlimited)) for busy in (False, True)}
        opened = time.monotonic()
        # The busy ones move a byte there and back (an echo) every half
        # second, for more than twice the limit.
        while time.monotonic() - opened < 4.5:
            for (name, busy), s in relays.items():
                if busy:
                    s.sendall(b"b")
                    self.assertEqual(s.recv(1), b"b", name)
            time.sleep(0.5)
        for (name, busy), s in relays.items():
            with self.subTest(relay=name, busy=busy):
                s.settimeout(0.2)
                try:
                    got = s.recv(1)
                except TimeoutError:
                    got = None
                # Idle with a limit: closed (the end of the stream, or for
                # TLS its close_notify); everything else is still open.
                self.assertEqual(got, b"" if name != "no limit" and not busy else None)
        # The backend's ends of the idle relays went too, about the limit
        # after their last byte.
        self.assertEqual(len(ended), 2)
        for at in ended.values():
            self.assertGreater(at - opened, 1.9)
            self.assertLess(at - opened, 3.5)


class HugeLimits(LimitsCase):
    def test_the_largest_limits_hold(self):
        """Limits beyond 2^30 seconds, up to the largest accepted, neither
        close an idle relay nor cut a silent handshake."""
        limits = (2 ** 30, 2 ** 30 + 1, 2 ** 31 - 1)
        idle = [dict(tls_tunnel(self.backend.port), **{"idle-timeout": n}) for n in limits]
        shaking = [self.terminating({"handshake-timeout": n}) for n in limits]
        svc = serve(self, idle + shaking)
        relays = []
        for t in idle:
            s = socket.create_connection(("127.0.0.1", t["listen"]["port"]), timeout=WAIT)
            self.addCleanup(s.close)
            s.sendall(b"hello")
            self.assertEqual(s.recv(5), b"hello")
            relays.append(s)
        stalled = [Stalled(self, t["listen"]["port"], "silent") for t in shaking]
        time.sleep(2.5)
        for n, s, st in zip(limits, relays, stalled):
            with self.subTest(limit=n):
                s.sendall(b"still")
                self.assertEqual(s.recv(5), b"still")
                self.assertIsNone(st.seconds_to_end(0.1))
        self.assertEqual(svc.stderr(), START)


class MaxConnections(LimitsCase):
    def test_more_clients_wait_in_the_backlog(self):
        t = tls_tunnel(self.backend.port, listen={"max-connections": 5})
        serve(self, [t])
        clients = []
        for i in range(8):
            c = socket.create_connection(("127.0.0.1", t["listen"]["port"]), timeout=WAIT)
            self.addCleanup(c.close)
            c.sendall(b"%d" % i)
            clients.append(c)

        def answered(c, wait):
            c.settimeout(wait)
            try:
                return c.recv(1)
            except TimeoutError:
                return None

        first = [answered(c, WAIT) for c in clients[:5]]
        self.assertEqual(first, [b"%d" % i for i in range(5)])
        # The other three are connected (the system took them into the
        # backlog) and wait, unanswered and not refused.
        self.assertEqual([answered(c, 0.3) for c in clients[5:]], [None] * 3)
        self.assertEqual(self.backend.accepted, 5)
        # Each one that leaves lets one more in.
        for i in range(5, 8):
            clients[i - 5].close()
            self.assertEqual(answered(clients[i], WAIT), b"%d" % i)
            self.assertEqual(self.backend.accepted, i + 1)


class AcceptBackoff(unittest.TestCase):
    def test_descriptors_running_out(self):
        backend = Backend(echo)
        self.addCleanup(backend.close)
        accept_failed = b"WARNING: Failed to build connect from client: "
        # Whether the accept or the dial meets the shortage first hangs on the
        # parity of the descriptors left: one of two limits makes it the
        # accept.
        for limit in (64, 65):
            svc, port, held = self.exhaust(backend, limit)
            if svc.stderr().count(accept_failed):
                break
            svc.close()
            for c in held:
                c.close()
        # While they stay out, the warning comes back at a pace that slows
        # down to one a second.
        time.sleep(2)
        before = svc.stderr().count(accept_failed)
        time.sleep(4)
        per_second = (svc.stderr().count(accept_failed) - before) / 4
        print("accept warnings per second with no descriptor left: %.2f" % per_second)
        self.assertLessEqual(per_second, 1.5)
        self.assertGreater(per_second, 0)
        self.assertIn(b"         Error: accept tcp 127.0.0.1:%d: too many open files.\n" % port,
                      svc.stderr())
        # Descriptors free again: the service resumes by itself.
        for c in held:
            c.close()
        with socket.create_connection(("127.0.0.1", port), timeout=WAIT) as s:
            s.sendall(b"again")
            self.assertEqual(s.recv(5), b"again")

    def test_a_flood_waits_in_the_backlog_while_descriptors_are_short(self):
        """No connection is taken that cannot have its backend's descriptor:
        a flood of clients waits in the backlog, unaccepted and unreset, the
        failures told at most once a second, until descriptors are free."""
        backend = Backend(echo)
        self.addCleanup(backend.close)
        svc, port, held = self.exhaust(backend, 64)
        failures = (b"WARNING: Failed to build connect from client: ",
                    b"WARNING: Failed to dial to backend server: ")

        def told():
            return sum(svc.stderr().count(f) for f in failures)

        before, accepted, opened = told(), backend.accepted, time.monotonic()
        flood = []
        while time.monotonic() - opened < 4:
            c = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
            self.addCleanup(c.close)
            c.sendall(b"%d" % len(flood))
            flood.append(c)
            time.sleep(0.01)
        took = time.monotonic() - opened
        per_second = (told() - before) / took
        print("%d clients in %.1f s, failures told per second: %.2f" % (len(flood), took, per_second))
        self.assertLessEqual(told() - before, took + 1.5)
        self.assertEqual(backend.accepted, accepted)
        for c in flood:
            c.settimeout(0.01)
            with self.assertRaises(TimeoutError):
                c.recv(1)
        # The held clients go: every client of the flood is served in turn,
        # none of them refused or reset.
        for c in held:
            c.close()
        for i, c in enumerate(flood):
            c.settimeout(WAIT)
            self.assertEqual(c.recv(8), b"%d" % i)
            c.close()

    def exhaust(self, backend, limit):
        """A service on one core whose hard descriptor limit is `limit`,
        given connections until either step fails: (service, listen port,
        the connections held)."""
        port = free_port()
        t = {"listen": {"address": "127.0.0.1", "port": port},
             "connect": {"address": "127.0.0.1", "port": backend.port, "timeout": 5}}

        def low_limit():
            os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
            resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))

        svc = Service([t], preexec=low_limit).started()
        self.addCleanup(svc.close)
        wait_until(lambda: listening(port), "the listener")
        held = []
        while b"WARNING" not in svc.stderr():
            self.assertLess(len(held), limit, "the descriptors never ran out")
            c = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
            self.addCleanup(c.close)
            held.append(c)
            time.sleep(0.01)
        return svc, port, held


class HandshakeFailureLog(LimitsCase):
    def test_one_warning_per_failure_with_the_reason(self):
        on = {"log-handshake-failures": True}
        required = self.terminating({"client-auth": "required", "ca_pem": self.certs.items("ca")}, **on)
        pinned = self.terminating({"client-auth": "any", "client-verify": "cert",
                                   "ca_pem": self.certs.items("client")}, **on)
        modern = self.terminating({"custom": "minVersion: tls1.3"}, **on)
        quick = self.terminating({"handshake-timeout": 1}, **on)
        svc = serve(self, [required, pinned, modern, quick])

        def tls(**kw):
            ctx = self.client(verify=False, **kw)
            return lambda s: ctx.wrap_socket(s).close()

        def garbage(s):
            s.sendall(b"GET / HTTP/1.0\r\n\r\n")
            s.recv(1)

        cases = [
            (required, tls(), "tls: peer did not return a certificate"),
            (required, tls(cert="stranger"),
             "tls: failed to verify certificate: unable to get local issuer certificate"),
            (pinned, tls(cert="stranger"), "Failed to verify client certificate"),
            (modern, tls(maximum=ssl.TLSVersion.TLSv1_2), "tls: unsupported protocol"),
            (quick, lambda s: s.recv(1), "tls: handshake timed out"),
            (modern, garbage, "tls: http request"),
        ]
        expected = START
        for t, client, reason in cases:
            with self.subTest(reason=reason):
                with socket.create_connection(("127.0.0.1", t["listen"]["port"]), timeout=WAIT) as s:
                    me = s.getsockname()[1]
                    try:
                        client(s)
                    except (ssl.SSLError, OSError):
                        pass
                line = (warning("Failed TLS handshake from 127.0.0.1:%d: %s." % (me, tunnel_name(t))) +
                        b"         Error: " + reason.encode() + b".\n")
                svc.wait_stderr(line)
                expected += line
        self.assertEqual(svc.stderr(), expected)

    def test_a_few_a_second_and_the_count_of_the_rest(self):
        t = self.terminating(**{"log-handshake-failures": True})
        svc = serve(self, [t])
        for _ in range(20):
            with socket.create_connection(("127.0.0.1", t["listen"]["port"]), timeout=WAIT) as s:
                s.sendall(b"\x00" * 8)
                s.recv(1)
        left_out = re.compile(rb"WARNING: Left out (\d+) more failed TLS handshakes: " +
                              re.escape(tunnel_name(t).encode()) + rb"\.\n")
        wait_until(lambda: sum(int(n) for n in left_out.findall(svc.stderr())) +
                   svc.stderr().count(b"Failed TLS handshake") >= 20, "every failure counted")
        err = svc.stderr()
        printed = err.count(b"WARNING: Failed TLS handshake from 127.0.0.1:")
        summaries = [int(n) for n in left_out.findall(err)]
        self.assertEqual(printed + sum(summaries), 20)
        # Five in the first second, five more should the twenty take longer.
        self.assertIn(printed, (5, 10))
        self.assertEqual(len(summaries), printed // 5)
        # After a quiet second, the next failure is printed again.
        time.sleep(1.1)
        with socket.create_connection(("127.0.0.1", t["listen"]["port"]), timeout=WAIT) as s:
            s.sendall(b"\x00" * 8)
            s.recv(1)
        svc.wait_stderr(b"WARNING: Failed TLS handshake from 127.0.0.1:", count=printed + 1)


if __name__ == "__main__":
    unittest.main()
