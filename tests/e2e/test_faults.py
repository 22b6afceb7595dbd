"""Peers that misbehave: the tunnel holds no more than a bounded amount of
memory for a side that stops reading, on plain and TLS relays, and every such
relay ends with its peers; a reader of standard error that stops reading
stalls no connection."""
import fcntl
import json
import os
import re
import signal
import socket
import ssl
import subprocess
import threading
import time
import unittest

from harness import BIN, WAIT, Backend, TempDir, echo, free_port, listening, wait_until
from tlsrig import CertsCase, client_context, serve, tls_tunnel

# What the relay may hold beyond the kernel's socket buffers: a few copy
# buffers, never the bytes in flight.
BOUND = 16 << 20
# More than every socket buffer on the way can take: reaching it would mean
# the tunnel kept reading with nowhere to write.
FLOOD = 512 << 20


def rss(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise AssertionError("no VmRSS")


def push_until_stalled(sock, stop):
    """Sends until nothing more goes for half a second; gives the bytes sent."""
    block = bytes(1 << 20)
    sock.settimeout(0.5)
    sent = 0
    while sent < FLOOD and not stop.is_set():
        try:
            sent += sock.send(block)
        except TimeoutError:
            return sent
    return sent


class Backpressure(CertsCase):

    def test_memory_stays_bounded_when_a_side_stops_reading(self):
        server_ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        server_ctx.load_cert_chain(self.certs.path("server.crt"), self.certs.path("server.key"))
        for relay in ("plain", "TLS listener", "TLS backend"):
            for direction in ("toward the backend", "toward the client"):
                with self.subTest(relay=relay, direction=direction):
                    self.check(relay, direction, server_ctx)

    def check(self, relay, direction, server_ctx):
        stop = threading.Event()
        pushed = []

        def backend(conn):
            if relay == "TLS backend":
                conn = server_ctx.wrap_socket(conn, server_side=True)
            with conn:
                if direction == "toward the client":
                    pushed.append(push_until_stalled(conn, stop))
                stop.wait(WAIT)

        b = Backend(backend)
        self.addCleanup(b.close)
        listen, connect = {}, {}
        if relay == "TLS listener":
            listen = {"certs": [self.certs.pair("server")]}
        if relay == "TLS backend":
            connect = {"tls": True, "server-name": "localhost", "ca": [self.certs.path("ca.crt")],
                       "ca_pem": self.certs.items("ca")}
        t = tls_tunnel(b.port, listen, connect)
        svc = serve(self, [t])
        before = rss(svc.proc.pid)
        with socket.create_connection(("127.0.0.1", t["listen"]["port"]), timeout=WAIT) as raw:
            c = raw
            if relay == "TLS listener":
                c = client_context(self.certs).wrap_socket(raw, server_hostname="localhost")
            if direction == "toward the backend":
                pushed.append(push_until_stalled(c, stop))
            wait_until(lambda: pushed, "the stall")
            grown = rss(svc.proc.pid) - before
            stop.set()
            c.close()
        self.assertLess(pushed[0], FLOOD, "the tunnel never pushed back")
        self.assertGreater(pushed[0], 1 << 20)
        self.assertLess(grown, BOUND, "%d bytes pushed" % pushed[0])


class StalledStandardError(unittest.TestCase):
    def test_workers_go_on_while_nobody_reads_their_warnings(self):
        """With standard error a full pipe that nobody reads, the per-connection
        warnings that find no room are dropped whole; every connection is
        served meanwhile, and what is read is whole messages."""
        backend = Backend(echo)
        self.addCleanup(backend.close)
        refused = {"listen": {"address": "127.0.0.1", "port": free_port()},
                   "connect": {"address": "127.0.0.1", "port": free_port(), "timeout": 5}}
        served = {"listen": {"address": "127.0.0.1", "port": free_port()},
                  "connect": {"address": "127.0.0.1", "port": backend.port, "timeout": 5}}
        tmp = TempDir().__enter__()
        self.addCleanup(tmp.__exit__, None, None, None)
        cfg = tmp.write("tunnels.json", json.dumps({"tunnels": [refused, served]}))
        r, w = os.pipe()
        self.addCleanup(os.close, r)
        fcntl.fcntl(r, 1031, 4096)  # F_SETPIPE_SZ: one page, filled by a few dozen warnings
        # One worker, so that the warnings and the relay share it.
        proc = subprocess.Popen([BIN, "--daemon", "--mono", "--config", cfg], stdin=subprocess.DEVNULL,
                                stdout=subprocess.DEVNULL, stderr=w,
                                preexec_fn=lambda: os.sched_setaffinity(0, {min(os.sched_getaffinity(0))}))
        os.close(w)

        def end():
            os.kill(proc.pid, signal.SIGKILL)
            proc.wait(WAIT)
        self.addCleanup(end)
        for t in (refused, served):
            wait_until(lambda: listening(t["listen"]["port"]), "the listeners")

        def turned_away():
            with socket.create_connection(("127.0.0.1", refused["listen"]["port"]), timeout=WAIT) as s:
                self.assertEqual(s.recv(1), b"")
        for _ in range(200):
            turned_away()
        with socket.create_connection(("127.0.0.1", served["listen"]["port"]), timeout=WAIT) as s:
            s.sendall(b"served")
            self.assertEqual(s.recv(6), b"served")
        os.set_blocking(r, False)
        said = os.read(r, 1 << 20)
        message = (rb"WARNING: Failed to dial to backend server: <[^\n]*>\.\n"
                   rb"         Error: dial tcp [0-9.:]+: connection refused\.\n")
        self.assertRegex(said, rb"\ASUCCESS: Start successfully\.\n(" + message + rb")+\Z")
        told = len(re.findall(message, said))
        self.assertLess(told, 200)
        # Read again, the pipe takes the next warning.
        turned_away()
        wait_until(lambda: re.fullmatch(message, os.read(r, 4096) or b"x"), "the next warning")


if __name__ == "__main__":
    unittest.main()
