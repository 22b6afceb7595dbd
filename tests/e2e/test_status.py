"""The status endpoint (`status`): curl reads /metrics and /status over TCP
and over a unix socket, hostile clients get an HTTP error or a close within
the time limit while a tunnel keeps relaying, the unix socket's file has
mode 0660, replaces a stale one and goes at exit, and a reload adds, moves
and removes the endpoint, all or nothing."""
import json
import os
import re
import signal
import socket
import stat
import subprocess
import time
import unittest

from harness import (WAIT, AccountDir, echo_round_trip, free_port, listening, receive_upto,
                     wait_until)
from test_reload import FAILED, RELOADED, ROOT, ReloadCase, Running, connect_to, plain_listen

METRICS_TYPE = "text/plain; version=0.0.4; charset=utf-8"
# The whole of a request within this many seconds (and up to a second more
# of the sweep that checks it).
REQUEST_LIMIT = 5
STARTED = b"SUCCESS: Start successfully.\n"


def not_started(where, error):
    return ("WARNING: Failed to start status endpoint: %s.\n         Error: %s.\n"
            % (where, error)).encode()


def curl(url, *extra, unix=None):
    """curl's answer: (status code, headers as a lower-cased dict, body)."""
    args = ["curl", "--silent", "--show-error", "--max-time", str(WAIT), "--include", *extra]
    if unix:
        args += ["--unix-socket", unix]
    out = subprocess.run(args + [url], capture_output=True, timeout=WAIT + 5, check=True).stdout
    heads, _, body = out.partition(b"\r\n\r\n")
    lines = heads.decode().split("\r\n")
    headers = dict((k.lower(), v) for k, v in (line.split(": ", 1) for line in lines[1:]))
    return int(lines[0].split()[1]), headers, body


def exchange(port, request, timeout=WAIT):
    """What the endpoint answers `request` before it closes."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(request)
        return receive_upto(s, 1 << 20)


def serves(url, unix=None):
    try:
        return curl(url, unix=unix)[0] == 200
    except subprocess.CalledProcessError:
        return False


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))


class StatusCase(ReloadCase):
    def start(self, status, road="foreground", binary=None, d=None, **top):
        self.echo = self.backend()
        self.port = free_port()
        path = self.write_config(d or self.tmp.path, [{"listen": plain_listen(self.port),
                                                       "connect": connect_to(self.echo)}],
                                 **({"status": status} if status else {}), **top)
        svc = Running(self, path, road=road, **({"binary": binary} if binary else {}))
        svc.wait_stderr(b"Start successfully.")
        self.path = path
        return svc

    def rewrite(self, status):
        self.write_config(os.path.dirname(self.path), [{"listen": plain_listen(self.port),
                                                        "connect": connect_to(self.echo)}],
                          **({"status": status} if status else {}))


class Pages(StatusCase):
    def test_tcp_pages_and_errors(self):
        port = free_port()
        self.start({"address": "127.0.0.1", "port": port})
        base = "http://127.0.0.1:%d" % port
        code, headers, body = curl(base + "/metrics")
        self.assertEqual((code, headers["content-type"]), (200, METRICS_TYPE))
        self.assertRegex(body, rb'(?m)^wirecloak_build_info\{version="1\.1",build="\d+"\} 1$')
        code, headers, body = curl(base + "/status")
        self.assertEqual((code, headers["content-type"]), (200, "application/json"))
        self.assertIn("version", json.loads(body))
        code, headers, body = curl(base + "/status", "--head")
        self.assertEqual((code, body), (200, b""))
        self.assertGreater(int(headers["content-length"]), 0)
        for extra, path, want in (((), "/nothing", 404), (("-X", "POST"), "/metrics", 405),
                                  (("-X", "DELETE"), "/status", 405)):
            with self.subTest(path=path, extra=extra):
                code, headers, _ = curl(base + path, *extra)
                self.assertEqual(code, want)
                if want == 405:
                    self.assertEqual(headers["allow"], "GET, HEAD")
        # Kept alive: two requests on one connection, then one that closes.
        two = exchange(port, b"GET /status HTTP/1.1\r\n\r\nGET /metrics HTTP/1.1\r\n"
                             b"Connection: close\r\n\r\n")
        self.assertEqual(two.count(b"HTTP/1.1 200 OK\r\n"), 2)
        for request, want in ((b"\x16\x03\x01\x00\xa5\x01\x00\x00", b"400 Bad Request"),
                              (b"GET / HTTP/1.1\r\n" + b"X-Pad: " + b"a" * 20000 + b"\r\n\r\n",
                               b"431 Request Header Fields Too Large"),
                              (b"GET /metrics HTTP/1.1\r\nContent-Length: 99\r\n\r\n",
                               b"413 Content Too Large"),
                              (b"GET /metrics HTTP/3\r\n\r\n", b"505 HTTP Version Not Supported")):
            with self.subTest(request=request[:20]):
                self.assertTrue(exchange(port, request).startswith(b"HTTP/1.1 " + want + b"\r\n"))
        self.assertEqual(echo_round_trip(self.port), b"ping")

    def test_one_byte_a_second_is_cut_off(self):
        port = free_port()
        self.start({"address": "127.0.0.1", "port": port})
        got = None
        with socket.create_connection(("127.0.0.1", port), timeout=1) as s:
            began = time.monotonic()
            for byte in b"GET /metrics HTTP/1.1\r\nHost: localhost\r\nAccept: */*\r\n\r\n":
                try:
                    s.sendall(bytes([byte]))
                    got = s.recv(4096)  # a second for each byte
                    break
                except socket.timeout:
                    continue
                except OSError:
                    got = b""
                    break
            took = time.monotonic() - began
        self.assertIsNotNone(got, "the whole request went through, a byte a second")
        self.assertTrue(got.startswith(b"HTTP/1.1 408 Request Timeout\r\n"), got)
        self.assertGreater(took, REQUEST_LIMIT - 1)
        self.assertLess(took, REQUEST_LIMIT + 3)

    def test_a_thousand_connections_hold_up_no_tunnel(self):
        port = free_port()
        svc = self.start({"address": "127.0.0.1", "port": port})
        self.assertEqual(echo_round_trip(self.port), b"ping")
        before = rss_kib(svc.pid)
        hostile = []
        try:
            for i in range(1000):
                s = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
                hostile.append(s)
                try:
                    s.sendall(b"GET /metrics HTTP/1.1\r\nX-Slow: ")  # and never the rest
                except OSError:  # one of those closed as they come
                    pass
                if i % 100 == 0:
                    # A round trip through the tunnel in the middle of them.
                    self.assertEqual(echo_round_trip(self.port, timeout=2), b"ping")
            self.assertEqual(echo_round_trip(self.port, timeout=2), b"ping")
            self.assertLess(rss_kib(svc.pid) - before, 16 * 1024)
        finally:
            for s in hostile:
                s.close()
        # Once they are gone, and the time of those it served has run out.
        wait_until(lambda: serves("http://127.0.0.1:%d/metrics" % port), "the endpoint to serve",
                   timeout=REQUEST_LIMIT + WAIT)


class UnixSocket(StatusCase):
    def test_mode_stale_file_and_removal_at_exit(self):
        sock = os.path.join(self.tmp.path, "status.sock")
        # A socket file that nobody listens on any more is replaced.
        stale = socket.socket(socket.AF_UNIX)
        stale.bind(sock)
        stale.close()
        old = os.umask(0o077)
        try:
            svc = self.start({"path": sock})
        finally:
            os.umask(old)
        self.assertEqual(stat.S_IMODE(os.lstat(sock).st_mode), 0o660)
        self.assertTrue(stat.S_ISSOCK(os.lstat(sock).st_mode))
        code, headers, body = curl("http://localhost/status", unix=sock)
        self.assertEqual((code, headers["content-type"]), (200, "application/json"))
        json.loads(body)
        code, headers, _ = curl("http://localhost/metrics", unix=sock)
        self.assertEqual((code, headers["content-type"]), (200, METRICS_TYPE))
        # A second service finds the socket taken and leaves it alone.
        other = os.path.join(self.tmp.path, "second")
        os.mkdir(other)
        second = Running(self, self.write_config(other, [], status={"path": sock}))
        second.wait_stderr(not_started(sock, "listen unix %s: address already in use" % sock))
        self.assertEqual(second.stop(), 0)
        self.assertTrue(serves("http://localhost/status", unix=sock))
        self.assertEqual(svc.stop(), 0)
        self.assertFalse(os.path.lexists(sock))

    def test_file_in_the_way_leaves_the_tunnels_serving(self):
        sock = os.path.join(self.tmp.path, "status.sock")
        with open(sock, "w") as f:
            f.write("not a socket\n")
        svc = self.start({"path": sock})
        self.assertEqual(svc.stderr(), not_started(
            sock, "listen unix %s: a file that is not a socket is there" % sock) + STARTED)
        self.assertEqual(echo_round_trip(self.port), b"ping")
        self.assertEqual(svc.stop(), 0)
        with open(sock) as f:
            self.assertEqual(f.read(), "not a socket\n")

    @unittest.skipUnless(ROOT, "the launcher road needs root to switch accounts")
    def test_run_as_account_cannot_write_there(self):
        with AccountDir() as account:
            # The launcher, root, could; the daemon process, nobody, cannot.
            d = os.path.join(account.path, "root-only")
            os.mkdir(d, 0o755)
            sock = os.path.join(d, "status.sock")
            svc = self.start({"path": sock}, road="launcher", binary=account.binary, d=account.path,
                             user="nobody", group="nogroup")
            svc.wait_stderr(not_started(sock, "listen unix %s: permission denied" % sock))
            self.assertEqual(echo_round_trip(self.port), b"ping")
            self.assertFalse(os.path.lexists(sock))


class Reload(StatusCase):
    def test_add_move_keep_and_remove(self):
        port = free_port()
        sock = os.path.join(self.tmp.path, "status.sock")
        tcp = {"address": "127.0.0.1", "port": port}
        svc = self.start(None)
        self.assertFalse(listening(port))
        # Added.
        self.rewrite(tcp)
        self.assertEqual(svc.reload(), RELOADED)
        self.assertTrue(serves("http://127.0.0.1:%d/status" % port))
        # Unchanged: a connection kept alive goes on being served.
        kept = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
        self.addCleanup(kept.close)
        self.assertEqual(svc.reload(), RELOADED)
        kept.sendall(b"GET /status HTTP/1.1\r\nConnection: close\r\n\r\n")
        self.assertTrue(receive_upto(kept, 1 << 16).startswith(b"HTTP/1.1 200 OK\r\n"))
        # A move that cannot open fails the whole reload.
        with open(sock, "w") as f:
            f.write("in the way\n")
        self.rewrite({"path": sock})
        self.assertEqual(svc.reload(FAILED), not_started(
            sock, "listen unix %s: a file that is not a socket is there" % sock) + FAILED)
        self.assertTrue(serves("http://127.0.0.1:%d/status" % port))
        # Moved.
        os.unlink(sock)
        self.assertEqual(svc.reload(), RELOADED)
        self.assertTrue(serves("http://localhost/status", unix=sock))
        self.assertFalse(listening(port))
        # Removed: the socket file goes with it.
        self.rewrite(None)
        self.assertEqual(svc.reload(), RELOADED)
        self.assertFalse(os.path.lexists(sock))
        self.assertEqual(echo_round_trip(self.port), b"ping")
        self.assertEqual(svc.stop(), 0)


if __name__ == "__main__":
    unittest.main()
