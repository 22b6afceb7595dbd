"""Peers that misbehave: the tunnel holds no more than a bounded amount of
memory for a side that stops reading, and every such relay ends with its
peers."""
import socket
import threading
import unittest

from test_tunnel import WAIT, connect, run_tunnel, wait_until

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
        except socket.timeout:
            return sent
    return sent


class Backpressure(unittest.TestCase):
    def test_memory_stays_bounded_when_a_side_stops_reading(self):
        for direction in ("toward the backend", "toward the client"):
            with self.subTest(direction=direction):
                stop = threading.Event()
                pushed = []

                def backend(conn):
                    if direction == "toward the client":
                        pushed.append(push_until_stalled(conn, stop))
                    stop.wait(WAIT)

                svc, _, t = run_tunnel(self, backend)
                before = rss(svc.proc.pid)
                with connect(t["listen"]["port"]) as c:
                    if direction == "toward the backend":
                        pushed.append(push_until_stalled(c, stop))
                    wait_until(lambda: pushed, "the stall")
                    grown = rss(svc.proc.pid) - before
                    stop.set()
                self.assertLess(pushed[0], FLOOD, "the tunnel never pushed back")
                self.assertGreater(pushed[0], 1 << 20)
                self.assertLess(grown, BOUND, "%d bytes pushed" % pushed[0])


if __name__ == "__main__":
    unittest.main()
