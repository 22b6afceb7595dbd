"""End-to-end tests of the tunnel service: the built binary relaying real
connections on loopback, its messages, signals and exit statuses."""
import hashlib
import os
import resource
import signal
import socket
import threading
import time
import unittest

from harness import (VERSION_MONO, WAIT, Backend, Service, echo, free_port, listening, tunnel_name, wait_until,
                     warning)


def tunnel(listen_port, connect_port, listen_addr="127.0.0.1", connect_addr="127.0.0.1", timeout=5):
    return {"listen": {"address": listen_addr, "port": listen_port},
            "connect": {"address": connect_addr, "port": connect_port, "timeout": timeout}}


def connect(port, host="127.0.0.1", family=socket.AF_INET):
    s = socket.socket(family)
    s.settimeout(WAIT)
    s.connect((host, port))
    return s


def read_to_end(s):
    data = bytearray()
    while True:
        chunk = s.recv(65536)
        if not chunk:
            return bytes(data)
        data += chunk


def run_tunnel(test, backend_serve, **kw):
    """A service with one tunnel in front of a new backend, waiting until it
    listens. Gives (service, backend, tunnel record)."""
    backend = Backend(backend_serve)
    test.addCleanup(backend.close)
    t = tunnel(free_port(), backend.port, **kw)
    svc = Service([t]).started()
    test.addCleanup(svc.close)
    wait_until(lambda: listening(t["listen"]["port"]), "the listener")
    return svc, backend, t


class Relay(unittest.TestCase):
    def test_large_transfer_both_ways_at_once(self):
        _, _, t = run_tunnel(self, echo)
        data = os.urandom(16 << 20)
        with connect(t["listen"]["port"]) as c:
            writer = threading.Thread(target=c.sendall, args=(data,))
            writer.start()
            got = bytearray()
            while len(got) < len(data):
                chunk = c.recv(1 << 20)
                self.assertTrue(chunk, "connection ended after %d bytes" % len(got))
                got += chunk
            writer.join(WAIT)
        self.assertEqual(hashlib.sha256(got).digest(), hashlib.sha256(data).digest())

    def test_many_concurrent_connections(self):
        _, backend, t = run_tunnel(self, echo)
        results = {}

        def client(i):
            data = os.urandom(64 * 1024 + i)
            with connect(t["listen"]["port"]) as c:
                c.sendall(data)
                got = bytearray()
                while len(got) < len(data):
                    chunk = c.recv(65536)
                    if not chunk:
                        break
                    got += chunk
            results[i] = bytes(got) == data

        threads = [threading.Thread(target=client, args=(i,)) for i in range(200)]
        for th in threads:
            th.start()
        for th in threads:
            th.join(WAIT * 3)
        self.assertEqual(sum(results.values()), 200)
        self.assertEqual(backend.accepted, 200)

    def test_backend_closing_first_delivers_everything_it_sent(self):
        answer = os.urandom(3 << 20)

        def send_and_close(conn):
            conn.sendall(answer)

        _, _, t = run_tunnel(self, send_and_close)
        with connect(t["listen"]["port"]) as c:
            self.assertEqual(read_to_end(c), answer)

    def test_client_half_close_loses_the_connection(self):
        seen = []

        def answer_at_the_end(conn):
            seen.append(conn.recv(100))
            # The answer goes once the tunnel has ended this connection (or
            # passed on only the client's end of stream).
            seen.append(read_to_end(conn))
            conn.sendall(b"answer")

        _, _, t = run_tunnel(self, answer_at_the_end)
        with connect(t["listen"]["port"]) as c:
            c.sendall(b"request")
            c.shutdown(socket.SHUT_WR)
            self.assertEqual(read_to_end(c), b"")
        wait_until(lambda: len(seen) == 2, "the backend to see its connection end")
        self.assertEqual(seen, [b"request", b""])

    def test_backend_refused(self):
        dead = free_port()
        t = tunnel(free_port(), dead)
        with Service([t]).started() as svc:
            wait_until(lambda: listening(t["listen"]["port"]), "the listener")
            for _ in range(2):
                with connect(t["listen"]["port"]) as c:
                    self.assertEqual(read_to_end(c), b"")
            msg = (warning("Failed to dial to backend server: %s." % tunnel_name(t)) +
                   b"         Error: dial tcp 127.0.0.1:%d: connection refused.\n" % dead)
            svc.wait_stderr(msg, count=2)
            self.assertEqual(svc.stderr(), b"SUCCESS: Start successfully.\n" + msg * 2)


class DialTimeout(unittest.TestCase):
    """The dial's own bound, against a loopback listener whose backlog is full:
    the system drops further connection requests, so a dial hangs."""

    def setUp(self):
        self.full = socket.socket()
        self.full.bind(("127.0.0.1", 0))
        self.full.listen(0)
        self.addCleanup(self.full.close)
        self.fillers = []
        port = self.full.getsockname()[1]
        while True:
            s = socket.socket()
            self.addCleanup(s.close)
            s.settimeout(0.3)
            try:
                s.connect(("127.0.0.1", port))
            except socket.timeout:
                break
            self.fillers.append(s)
            self.assertLess(len(self.fillers), 10, "the backlog never filled")
        self.port = port

    def expect_timeout(self, svc, t, took_at_least, took_at_most):
        started = time.monotonic()
        with connect(t["listen"]["port"]) as c:
            self.assertEqual(read_to_end(c), b"")
        took = time.monotonic() - started
        self.assertGreaterEqual(took, took_at_least)
        self.assertLess(took, took_at_most)
        svc.wait_stderr(warning("Failed to dial to backend server: %s." % tunnel_name(t)) +
                        b"         Error: dial tcp 127.0.0.1:%d: i/o timeout.\n" % t["connect"]["port"])

    def test_positive_timeout_gives_up(self):
        t = tunnel(free_port(), self.port, timeout=1)
        with Service([t]).started() as svc:
            wait_until(lambda: listening(t["listen"]["port"]), "the listener")
            self.expect_timeout(svc, t, 0.9, 4)

    def test_negative_timeout_fails_at_once(self):
        backend = Backend(echo)
        self.addCleanup(backend.close)
        t = tunnel(free_port(), backend.port, timeout=-1)
        with Service([t]).started() as svc:
            wait_until(lambda: listening(t["listen"]["port"]), "the listener")
            self.expect_timeout(svc, t, 0, 1)
        self.assertEqual(backend.accepted, 0)

    def test_zero_sets_no_bound_of_its_own(self):
        t = tunnel(free_port(), self.port, timeout=0)
        with Service([t]).started() as svc:
            wait_until(lambda: listening(t["listen"]["port"]), "the listener")
            with connect(t["listen"]["port"]) as c:
                c.settimeout(2.5)
                with self.assertRaises(socket.timeout):
                    c.recv(1)
            self.assertNotIn(b"Failed to dial", svc.stderr())


class Start(unittest.TestCase):
    def test_second_tunnel_on_one_address_fails_alone(self):
        backend = Backend(echo)
        self.addCleanup(backend.close)
        port = free_port()
        first, second = tunnel(port, backend.port), tunnel(port, backend.port, timeout=3)
        with Service([first, second]).started() as svc:
            svc.wait_stderr(b"WARNING: Failed to start tunnel: ")
            # The failure may come between the other listener's bind and listen.
            wait_until(lambda: listening(port), "the listener")
            with connect(port) as c:
                c.sendall(b"ping")
                self.assertEqual(c.recv(4), b"ping")
            err = svc.stderr()
            self.assertEqual(err.count(b"Failed to start tunnel"), 1)
            self.assertIn(b"         Error: listen tcp 127.0.0.1:%d: address already in use.\n" % port,
                          err)
            self.assertNotIn(b"No tunnels were activated.", err)
            self.assertIsNone(svc.proc.poll())

    def test_every_tunnel_failing(self):
        taken = socket.socket()
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        self.addCleanup(taken.close)
        port = taken.getsockname()[1]
        cases = [
            [tunnel(port, 1)],
            [tunnel(port, 1), tunnel(port, 2), tunnel(70000, 3), tunnel(1, 4, listen_addr="[::1]")],
        ]
        for tunnels in cases:
            with self.subTest(count=len(tunnels)):
                status, out, err = Service(tunnels).finish()
                self.assertEqual(status, 4)
                self.assertEqual(out, b"\n\n")
                for t in tunnels:
                    self.assertIn(warning("Failed to start tunnel: %s." % tunnel_name(t)), err)
                self.assertEqual(err.count(b"ABORTED: No tunnels were activated.\n"), 1)
                self.assertTrue(err.endswith(b"ABORTED: No tunnels were activated.\n"))
        self.assertIn(b"Error: listen tcp: address 127.0.0.1:70000: invalid port.", err)
        self.assertIn(b"Error: listen tcp: address [[::1]]:1: missing port in address.", err)

    def test_empty_tunnel_list(self):
        for cfg in ({"tunnels": []}, {"user": "nobody"}):
            with self.subTest(cfg=cfg):
                svc = Service(None, cfg=cfg).started()
                # With nothing to serve it still runs until a signal. Only
                # time shows that it does not end: a moment for it to do so.
                time.sleep(0.3)
                self.assertIsNone(svc.proc.poll())
                status, out, err = svc.finish(signal.SIGTERM)
                self.assertEqual((status, out, err), (0, b"\n\n", b"SUCCESS: Start successfully.\n"))

    def test_process_id_line(self):
        t = tunnel(free_port(), free_port())
        cases = [
            ("--daemon", ["--show-pid"], b"\n", b"\nWireCloak PID: %d\n"),
            ("--daemon", ["--show-pid", "--mono=false"], b"\n",
             b"\n\x1b[38;5;27;1mWireCloak PID: \x1b[0m\x1b[38;5;13m%d\x1b[0m\n"),
            ("--foreground", ["--show-pid"], VERSION_MONO + b"\n", b"\nWireCloak PID: %d\n"),
            ("--foreground", [], VERSION_MONO + b"\n", b""),
        ]
        for mode, extra, head, pid_line in cases:
            with self.subTest(mode=mode, extra=extra):
                svc = Service([t], mode=mode, extra=extra).started()
                pid = svc.proc.pid
                status, out, _ = svc.finish(signal.SIGINT)
                self.assertEqual(status, 0)
                self.assertEqual(out, head + (pid_line % pid if pid_line else b"") + b"\n")

    def test_descriptors_running_out_repeat_the_accept_warning(self):
        backend = Backend(echo)
        self.addCleanup(backend.close)
        t = tunnel(free_port(), backend.port)
        port = t["listen"]["port"]
        with Service([t]).started() as svc:
            wait_until(lambda: listening(port), "the listener")
            held = []
            for _ in range(3):
                c = connect(port)
                c.sendall(b"x")
                self.assertEqual(c.recv(1), b"x")
                held.append(c)
            # No descriptor number below the lowest free one may be opened:
            # the next accept fails, again and again while the client waits.
            pid = svc.proc.pid
            used = {int(fd) for fd in os.listdir("/proc/%d/fd" % pid)}
            lowest_free = min(set(range(len(used) + 1)) - used)
            limits = resource.prlimit(pid, resource.RLIMIT_NOFILE)
            resource.prlimit(pid, resource.RLIMIT_NOFILE, (lowest_free, limits[1]))
            waiting = connect(port)
            self.addCleanup(waiting.close)
            svc.wait_stderr(warning("Failed to build connect from client: %s." % tunnel_name(t)), count=3)
            self.assertIn(b"         Error: accept tcp 127.0.0.1:%d: too many open files.\n" % port,
                          svc.stderr())
            # Descriptors free again: the connection that waited all along is
            # accepted and served, with no other connection arriving.
            for c in held:
                c.close()
            waiting.sendall(b"queued")
            self.assertEqual(waiting.recv(6), b"queued")
            self.assertIsNone(svc.proc.poll())


class Signals(unittest.TestCase):
    def test_each_signal_ends_the_service_under_load(self):
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGQUIT):
            with self.subTest(sig=sig.name):
                svc, _, t = run_tunnel(self, echo)
                conns = [connect(t["listen"]["port"]) for _ in range(8)]
                stop = threading.Event()
                flowing = set()

                def pump(c):
                    block = os.urandom(65536)
                    try:
                        while not stop.is_set():
                            c.sendall(block)
                            if c.recv(65536):
                                flowing.add(c)
                    except OSError:
                        pass

                pumps = [threading.Thread(target=pump, args=(c,)) for c in conns]
                for p in pumps:
                    p.start()
                wait_until(lambda: len(flowing) == len(conns), "bytes flowing on every connection")
                started = time.monotonic()
                status, out, _ = svc.finish(sig)
                self.assertLess(time.monotonic() - started, 2)
                stop.set()
                for c in conns:
                    c.close()
                for p in pumps:
                    p.join(WAIT)
                self.assertEqual((status, out), (0, b"\n\n"))


@unittest.skipUnless(socket.has_ipv6, "no IPv6")
class IPv6(unittest.TestCase):
    def setUp(self):
        try:
            with socket.socket(socket.AF_INET6) as s:
                s.bind(("::1", 0))
        except OSError:
            self.skipTest("::1 unavailable")

    def test_listen_and_dial_on_ipv6_loopback(self):
        backend = Backend(echo, host="::1")
        self.addCleanup(backend.close)
        port = free_port(socket.AF_INET6, "::1")
        t = tunnel(port, backend.port, listen_addr="::1", connect_addr="::1")
        with Service([t]).started():
            wait_until(lambda: listening(port), "the listener")
            with connect(port, "::1", socket.AF_INET6) as c:
                c.sendall(b"over six")
                self.assertEqual(c.recv(8), b"over six")

    def test_empty_listen_address_takes_both_families(self):
        backend = Backend(echo)
        self.addCleanup(backend.close)
        port = free_port()
        t = tunnel(port, backend.port, listen_addr="")
        with Service([t]).started():
            wait_until(lambda: listening(port), "the listener")
            for host, family in (("127.0.0.1", socket.AF_INET), ("::1", socket.AF_INET6)):
                with connect(port, host, family) as c:
                    c.sendall(b"any")
                    self.assertEqual(c.recv(3), b"any")


if __name__ == "__main__":
    unittest.main()
