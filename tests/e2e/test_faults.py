"""Peers that misbehave: the tunnel holds no more than a bounded amount of
memory for a side that stops reading, on plain and TLS relays, and every such
relay ends with its peers."""
import socket
import ssl
import threading
import unittest

from harness import WAIT, Backend, wait_until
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


if __name__ == "__main__":
    unittest.main()
