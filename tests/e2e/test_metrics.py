"""The status endpoint's pages after known traffic: a real Prometheus server
scrapes /metrics and its query API gives the counts of accepted connections,
a handshake refused for want of a client certificate, a dial to a closed
port and a reload; each reason of a failed client handshake lands in its own
series; curl reads /status, whose JSON tells the tunnels and their
certificates."""
import json
import os
import shutil
import signal
import socket
import ssl
import subprocess
import time
import unittest
import urllib.parse
import urllib.request

from certs import make_crl
from harness import (WAIT, EchoServer, Service, TempDir, echo_round_trip, free_port, listening,
                     tunnel_name, wait_until)
from tlsrig import CertsCase, client_context

PAYLOAD = b"metrics " * 512


def curl(port, path):
    """The body of GET http://127.0.0.1:port/path, read by curl."""
    out = subprocess.run(["curl", "-sS", "--max-time", "10", "http://127.0.0.1:%d%s" % (port, path)],
                         capture_output=True, timeout=WAIT, check=True)
    return out.stdout.decode()


def samples(page):
    """The samples of a text exposition: {series with its labels: value}."""
    got = {}
    for line in page.splitlines():
        if line and not line.startswith("#"):
            series, value = line.rsplit(" ", 1)
            got[series] = float(value)
    return got


def series(name, **labels):
    """A sample's name as the exposition writes it, labels in the given order."""
    inner = ",".join('%s="%s"' % (k, v) for k, v in labels.items())
    return "wirecloak_%s{%s}" % (name, inner) if labels else "wirecloak_" + name


def not_after(certs, name):
    """The certificate's end of validity in seconds since the epoch."""
    text = subprocess.run(["openssl", "x509", "-noout", "-enddate", "-in", certs.path(name + ".crt")],
                          capture_output=True, text=True, check=True).stdout
    return ssl.cert_time_to_seconds(text.strip().split("=", 1)[1])


def refused(port, ctx, payload=b"ping"):
    """True when the TLS client's exchange through the listener fails."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=WAIT) as raw:
            with ctx.wrap_socket(raw, server_hostname="localhost") as s:
                s.sendall(payload)
                return s.recv(len(payload)) != payload
    except (ssl.SSLError, OSError):
        return True


class Prometheus:
    """A Prometheus server scraping one target every second, on a storage of
    its own; ended by its process ID."""

    def __init__(self, test, target):
        self.dir = TempDir().__enter__()
        test.addCleanup(self.dir.__exit__, None, None, None)
        self.port = free_port()
        config = self.dir.write("prometheus.yml", json.dumps({
            "global": {"scrape_interval": "1s", "scrape_timeout": "1s"},
            "scrape_configs": [{"job_name": "wirecloak",
                                "static_configs": [{"targets": ["127.0.0.1:%d" % target]}]}]}))
        self.proc = subprocess.Popen(
            ["prometheus", "--config.file=" + config,
             "--storage.tsdb.path=" + os.path.join(self.dir.path, "data"),
             "--web.listen-address=127.0.0.1:%d" % self.port],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        test.addCleanup(self.close)
        wait_until(self.ready, "Prometheus to be ready", timeout=60)

    def ready(self):
        try:
            with urllib.request.urlopen("http://127.0.0.1:%d/-/ready" % self.port, timeout=5) as r:
                return r.status == 200
        except OSError:
            return False

    def query(self, expr):
        """The value of an instant query with one result, or None."""
        url = "http://127.0.0.1:%d/api/v1/query?%s" % (
            self.port, urllib.parse.urlencode({"query": expr}))
        with urllib.request.urlopen(url, timeout=10) as r:
            answer = json.load(r)
        result = answer["data"]["result"]
        return float(result[0]["value"][1]) if len(result) == 1 else None

    def wait_for(self, expr, want):
        """Waits until the query gives `want` (a value, or a test of it)."""
        test = want if callable(want) else (lambda v: v == want)
        last = []

        def met():
            last[:] = [self.query(expr)]
            return last[0] is not None and test(last[0])

        wait_until(met, "%s to be %s" % (expr, "as wanted" if callable(want) else want),
                   timeout=30, detail=lambda: "last answer: %r" % last)

    def close(self):
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(WAIT)
            except subprocess.TimeoutExpired:
                os.kill(self.proc.pid, signal.SIGKILL)
                self.proc.wait(WAIT)


class MetricsCase(CertsCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.backend = EchoServer()
        cls.addClassCleanup(cls.backend.close)

    def tunnel(self, port=None, **listen):
        return {"listen": {"address": "127.0.0.1", "port": port or free_port(), **listen},
                "connect": {"address": "127.0.0.1", "port": self.backend.port, "timeout": 5}}

    def tls(self, **listen):
        return self.tunnel(certs=[self.certs.pair("server")], **listen)

    def serve(self, tunnels):
        """The daemon with its status endpoint; gives it and the endpoint's port."""
        status = free_port()
        svc = Service(None, cfg={"tunnels": tunnels, "status": {"address": "127.0.0.1", "port": status}})
        self.addCleanup(svc.close)
        svc.started()
        for t in tunnels:
            wait_until(lambda: listening(t["listen"]["port"]), "the listener on %d" % t["listen"]["port"])
        wait_until(lambda: listening(status), "the status endpoint")
        return svc, status


@unittest.skipUnless(shutil.which("prometheus"), "prometheus is missing: scripts/bootstrap installs it")
class ScrapedByPrometheus(MetricsCase):
    def test_counts_after_known_traffic(self):
        plain = self.tunnel()
        verified = self.tls(**{"client-auth": "required", "ca_pem": self.certs.items("ca"),
                               "ca": [self.certs.path("ca.crt")]})
        dead = self.tunnel()
        dead["connect"]["port"] = free_port()
        started = time.time()
        svc, status = self.serve([plain, verified, dead])
        prom = Prometheus(self, status)

        for _ in range(5):
            self.assertEqual(echo_round_trip(plain["listen"]["port"], PAYLOAD), PAYLOAD)
        self.assertTrue(refused(verified["listen"]["port"], client_context(self.certs)))
        self.assertFalse(refused(verified["listen"]["port"], client_context(self.certs, "client")))
        with socket.create_connection(("127.0.0.1", dead["listen"]["port"]), timeout=WAIT) as s:
            self.assertEqual(s.recv(1), b"")  # closed once the dial failed
        svc.wait_stderr(b"Failed to dial to backend server")

        p, v, d = (tunnel_name(t) for t in (plain, verified, dead))
        wanted = [
            (series("connections_accepted_total", tunnel=p), 5),
            (series("relays_ended_total", tunnel=p, how="eof"), 5),
            (series("relays_ended_total", tunnel=p, how="reset"), 0),
            (series("bytes_total", tunnel=p, direction="to_backend"), 5 * len(PAYLOAD)),
            (series("bytes_total", tunnel=p, direction="to_client"), 5 * len(PAYLOAD)),
            (series("backend_dial_seconds_count", tunnel=p), 5),
            (series("connections_open", tunnel=p), 0),
            (series("handshake_failures_total", tunnel=v, reason="no_certificate"), 1),
            (series("handshakes_total", tunnel=v), 1),
            (series("protocol_version_total", tunnel=v, version="TLSv1.3"), 1),
            (series("handshake_seconds_count", tunnel=v), 1),
            (series("certificate_not_after_timestamp_seconds", tunnel=v, side="listen"),
             not_after(self.certs, "server")),
            (series("backend_dial_failures_total", tunnel=d, reason="refused"), 1),
            (series("connections_accepted_total", tunnel=d), 1),
            (series("reloads_total", result="success"), 0),
            (series("start_time_seconds"), lambda t: started - 2 <= t <= time.time()),
            ('wirecloak_build_info{version=~".+",build=~".+"}', 1),
        ]
        for expr, want in wanted:
            prom.wait_for(expr, want)

        # A reload that changes the plain tunnel (its limit) keeps its name
        # and its counters; one more connection counts on.
        plain["listen"]["max-connections"] = 100
        reloading = time.time()
        with open(svc.dir.path + "/tunnels.json", "w") as f:
            json.dump({"tunnels": [plain, verified, dead],
                       "status": {"address": "127.0.0.1", "port": status}}, f)
        os.kill(svc.proc.pid, signal.SIGHUP)
        svc.wait_stderr(b"Reload successfully.")
        self.assertEqual(echo_round_trip(plain["listen"]["port"], PAYLOAD), PAYLOAD)
        prom.wait_for(series("reloads_total", result="success"), 1)
        prom.wait_for(series("reloads_total", result="failure"), 0)
        prom.wait_for(series("last_reload_success_timestamp_seconds"),
                      lambda t: reloading - 2 <= t <= time.time())
        prom.wait_for(series("connections_accepted_total", tunnel=p), 6)

        check = subprocess.run(["promtool", "check", "metrics"], input=curl(status, "/metrics"),
                               capture_output=True, text=True, timeout=WAIT)
        self.assertEqual((check.returncode, check.stdout + check.stderr), (0, ""))

        page = json.loads(curl(status, "/status"))
        self.assertTrue(page["version"])
        self.assertEqual(page["last_reload"]["result"], "success")
        self.assertEqual([t["name"] for t in page["tunnels"]], [p, v, d])
        self.assertTrue(all(t["listening"] for t in page["tunnels"]))
        cert = page["tunnels"][1]["certificates"][0]
        self.assertEqual((cert["side"], cert["subject"]), ("listen", "CN=localhost"))
        self.assertIn("DNS:localhost", cert["names"])
        self.assertEqual(page["tunnels"][0]["certificates"], [])


class Connections(MetricsCase):
    def metrics_of(self, status, t):
        """The tunnel's samples, by series name and labels after the tunnel's."""
        head = 'tunnel="%s"' % tunnel_name(t)
        got = {}
        for key, value in samples(curl(status, "/metrics")).items():
            if head in key:
                got[key.replace(head, "").replace("{,", "{").replace("{}", "")] = value
        return got

    def test_relay_ends_and_the_limit(self):
        limited = self.tunnel(**{"max-connections": 1})
        idle = self.tunnel()
        idle["idle-timeout"] = 1
        _, status = self.serve([limited, idle])

        # Ends in order, by a reset, and by the idle limit.
        self.assertEqual(echo_round_trip(limited["listen"]["port"], b"ping"), b"ping")
        with socket.create_connection(("127.0.0.1", limited["listen"]["port"]), timeout=WAIT) as s:
            s.sendall(b"ping")
            self.assertEqual(s.recv(4), b"ping")
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\1\0\0\0\0\0\0\0")
        with socket.create_connection(("127.0.0.1", idle["listen"]["port"]), timeout=WAIT) as s:
            s.sendall(b"ping")
            self.assertEqual(s.recv(4), b"ping")
            self.assertEqual(s.recv(1), b"")  # the idle limit closed it

        # A second client waits while the first holds the only place.
        first = socket.create_connection(("127.0.0.1", limited["listen"]["port"]), timeout=WAIT)
        self.addCleanup(first.close)
        first.sendall(b"one")
        self.assertEqual(first.recv(3), b"one")
        second = socket.create_connection(("127.0.0.1", limited["listen"]["port"]), timeout=WAIT)
        self.addCleanup(second.close)
        second.sendall(b"two")
        wait_until(lambda: self.metrics_of(status, limited).get(
            "wirecloak_connections_waiting_total", 0) >= 1, "the listener held back")
        got = self.metrics_of(status, limited)
        self.assertEqual(got["wirecloak_connections_open"], 1)
        self.assertEqual(got["wirecloak_connections_accepted_total"], 3)
        first.close()
        self.assertEqual(second.recv(3), b"two")

        want = [
            (limited, 'wirecloak_relays_ended_total{how="eof"}', 2),
            (limited, 'wirecloak_relays_ended_total{how="reset"}', 1),
            (limited, "wirecloak_connections_accepted_total", 4),
            (limited, "wirecloak_connections_open", 1),
            (idle, 'wirecloak_relays_ended_total{how="idle_timeout"}', 1),
            (idle, 'wirecloak_relays_ended_total{how="eof"}', 0),
            (idle, 'wirecloak_relays_ended_total{how="reload_removed"}', 0),
        ]
        got = []

        def counted():
            got[:] = [(tunnel_name(t), key, self.metrics_of(status, t).get(key)) for t, key, _ in want]
            return all(g[2] == n for g, (_, _, n) in zip(got, want))

        wait_until(counted, "the ends counted", detail=lambda: "got %r" % got)


class HandshakeFailures(MetricsCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        make_crl(cls.certs.dir, "revoking", revoked=("client",))

    def test_each_reason_in_its_series(self):
        ca = {"ca": [self.certs.path("ca.crt")], "ca_pem": self.certs.items("ca")}
        required = self.tls(**{"client-auth": "required", "handshake-timeout": 1}, **ca)
        # A certificate asked for, not verified, and none of the CA items:
        # the pinning check refuses it.
        pinned = self.tls(**{"client-auth": "request", "client-verify": "cert"}, **ca)
        crl = self.certs.path("revoking.crl")
        revoking = self.tls(**{"client-auth": "required", "crl": [crl],
                               "crl_pem": [{"cert": crl, "cert_pem": self.certs.text("revoking.crl")}]},
                            **ca)
        modern = self.tls(custom="minVersion: tls1.3")
        proxied = self.tunnel(**{"accept-proxy": True})
        _, status = self.serve([required, pinned, revoking, modern, proxied])
        port = lambda t: t["listen"]["port"]

        def silent_client(t):
            # Sends nothing: the handshake limit runs out.
            with socket.create_connection(("127.0.0.1", port(t)), timeout=WAIT) as s:
                s.settimeout(WAIT)
                self.assertEqual(s.recv(1), b"")

        def plain_http(t):
            with socket.create_connection(("127.0.0.1", port(t)), timeout=WAIT) as s:
                s.sendall(b"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n")
                s.settimeout(WAIT)
                while s.recv(4096):
                    pass

        def proxy_garbage(t):
            with socket.create_connection(("127.0.0.1", port(t)), timeout=WAIT) as s:
                s.sendall(b"HELLO\r\n\r\n")
                s.settimeout(WAIT)
                try:
                    self.assertEqual(s.recv(1), b"")
                except ConnectionResetError:
                    pass  # closed with the garbage unread

        cases = [
            (required, lambda t: refused(port(t), client_context(self.certs)), "no_certificate"),
            (required, lambda t: refused(port(t), client_context(self.certs, "stranger")),
             "verify_failed"),
            (required, silent_client, "timeout"),
            (required, plain_http, "plain_http"),
            (pinned, lambda t: refused(port(t), client_context(self.certs, "stranger")),
             "pin_mismatch"),
            (revoking, lambda t: refused(port(t), client_context(self.certs, "client")),
             "certificate_revoked"),
            (modern, lambda t: refused(port(t), client_context(
                self.certs, maximum=ssl.TLSVersion.TLSv1_2)), "unsupported_protocol"),
        ]
        for t, client, _ in cases:
            client(t)
        proxy_garbage(proxied)

        want = {}
        for t, _, reason in cases:
            key = series("handshake_failures_total", tunnel=tunnel_name(t), reason=reason)
            want[key] = want.get(key, 0) + 1
        want[series("proxy_header_failures_total", tunnel=tunnel_name(proxied))] = 1
        got = {}

        def counted():
            got.update(samples(curl(status, "/metrics")))
            return all(got.get(k) == n for k, n in want.items())

        wait_until(counted, "every failure in its series",
                   detail=lambda: "got %r" % {k: got.get(k) for k in want})
        # Nothing else: every failure went to the reason it was made for.
        for name in {tunnel_name(t) for t, _, _ in cases}:
            head = series("handshake_failures_total", tunnel=name)[:-1] + ","
            total = sum(v for k, v in got.items() if k.startswith(head))
            self.assertEqual(total, sum(n for k, n in want.items() if k.startswith(head)), name)

    def test_resumed_sessions_counted(self):
        t = self.tls()
        _, status = self.serve([t])
        ctx = client_context(self.certs)
        session = None
        for _ in range(2):
            with socket.create_connection(("127.0.0.1", t["listen"]["port"]), timeout=WAIT) as raw:
                with ctx.wrap_socket(raw, server_hostname="localhost", session=session) as s:
                    s.sendall(b"ping")
                    self.assertEqual(s.recv(4), b"ping")  # the ticket comes with the answer
                    session = s.session
        name = tunnel_name(t)
        wait_until(lambda: samples(curl(status, "/metrics")).get(
            series("sessions_resumed_total", tunnel=name)) == 1, "one resumed session")
        got = samples(curl(status, "/metrics"))
        self.assertEqual(got[series("handshakes_total", tunnel=name)], 2)


if __name__ == "__main__":
    unittest.main()
