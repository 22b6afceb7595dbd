"""PROXY protocol end to end: the built binary sending the header to its
backends (proxy-protocol v1 and v2, with the TLS facts as TLVs) and taking it
from its clients (accept-proxy), against haproxy and Python peers that check
every byte; and the headers it refuses."""
import os
import queue
import socket
import ssl
import struct
import subprocess
import time
import unittest

from harness import WAIT, Backend, TempDir, echo, free_port, listening, receive_upto, wait_until
from tlsrig import CertsCase, client_context, serve

START = b"SUCCESS: Start successfully.\n"
SIGNATURE = b"\r\n\r\n\x00\r\nQUIT\n"
ALPN, AUTHORITY, SSL_TLV, SSL_VERSION, SSL_CN = 0x01, 0x02, 0x20, 0x21, 0x22
PROXY, LOCAL = 0x21, 0x20  # version 2 with the command
CLIENT_SSL, CERT_CONN, CERT_SESS = 0x01, 0x02, 0x04
CERT_UNTRUSTED = 27  # X509_V_ERR_CERT_UNTRUSTED: a certificate taken unverified


# ---- the header's bytes, written out independently of the program ----

def family(ip):
    return socket.AF_INET6 if ":" in ip else socket.AF_INET


def v1(src, dst):
    kind = "TCP6" if family(src[0]) == socket.AF_INET6 else "TCP4"
    return ("PROXY %s %s %s %d %d\r\n" % (kind, src[0], dst[0], src[1], dst[1])).encode()


def tlv(kind, value):
    return bytes([kind]) + struct.pack("!H", len(value)) + value


def v2(src, dst, *tlvs, command=PROXY):
    """A binary header; with LOCAL and src None, one without addresses."""
    if src is None:
        body, fam = b"", 0x00
    else:
        f = family(src[0])
        body = (socket.inet_pton(f, src[0]) + socket.inet_pton(f, dst[0]) +
                struct.pack("!HH", src[1], dst[1]))
        fam = 0x21 if f == socket.AF_INET6 else 0x11
    body += b"".join(tlvs)
    return SIGNATURE + bytes([command, fam]) + struct.pack("!H", len(body)) + body


def ssl_tlv(client, verify=0, version="TLSv1.3", cn=None):
    value = bytes([client]) + struct.pack("!I", verify) + tlv(SSL_VERSION, version.encode())
    if cn is not None:
        value += tlv(SSL_CN, cn.encode())
    return tlv(SSL_TLV, value)


def header_for(version, src, dst, *tlvs):
    return v1(src, dst) if version == "v1" else v2(src, dst, *tlvs)


# ---- peers ----

def recv_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise ConnectionError("the stream ended inside the PROXY header")
        data += chunk
    return data


def read_header(conn):
    """The PROXY header at the start of `conn`, read to its last byte and no
    further."""
    first = recv_exact(conn, 1)
    if first == SIGNATURE[:1]:
        fixed = first + recv_exact(conn, 15)
        return fixed + recv_exact(conn, struct.unpack("!H", fixed[14:16])[0])
    line = first
    while not line.endswith(b"\r\n"):
        line += recv_exact(conn, 1)
    return line


class HeaderBackend:
    """A loopback backend that takes the PROXY header from the start of every
    connection, keeps its bytes in order, and echoes what follows (over TLS
    when given a server context)."""

    def __init__(self, test, tls=None):
        self.headers = queue.Queue()
        self.tls = tls
        self.server = Backend(self._serve)
        test.addCleanup(self.server.close)
        self.port = self.server.port

    def _serve(self, conn):
        self.headers.put(read_header(conn))
        if not self.tls:
            return echo(conn)
        with self.tls.wrap_socket(conn, server_side=True) as s:
            echo(s)

    def header(self):
        return self.headers.get(timeout=WAIT)


def tunnel(backend_port, listen=None, connect=None, host="127.0.0.1"):
    return {"listen": {"address": host, "port": free_port(family(host)), **(listen or {})},
            "connect": {"address": "127.0.0.1", "port": backend_port, "timeout": 5,
                        **(connect or {})}}


def listen_end(t):
    return (t["listen"]["address"], t["listen"]["port"])


def exchange(port, payload=b"ping", host="127.0.0.1", ctx=None, sni=None, preface=b"",
             session=None):
    """One connection: `preface` and then `payload` (through TLS with `ctx`),
    read back in full. Gives (the client's own end, the reply, the TLS socket's
    session and whether it was resumed, or None)."""
    with socket.create_connection((host, port), timeout=WAIT) as raw:
        own = raw.getsockname()[:2]
        raw.sendall(preface)
        with ctx.wrap_socket(raw, server_hostname=sni, session=session) if ctx else raw as s:
            s.sendall(payload)
            got = receive_upto(s, len(payload))
            return own, got, (s.session, s.session_reused) if ctx else None


def closed_by_peer(s):
    """True when the peer ends the connection (end of stream or reset) before
    WAIT runs out; it sends nothing first."""
    try:
        return s.recv(65536) == b""
    except ConnectionResetError:
        return True


class Haproxy:
    """haproxy in the foreground on a configuration of `frontends` (text
    after the common part); waits until every port in `ports` listens, and is
    ended by its process ID with the test."""

    def __init__(self, test, mode, frontends, ports):
        self.tmp = TempDir().__enter__()
        test.addCleanup(self.tmp.__exit__, None, None, None)
        cfg = self.tmp.write("haproxy.cfg", (
            "global\n    maxconn 200\n"
            "defaults\n    mode %s\n    timeout connect 5s\n    timeout client 10s\n"
            "    timeout server 10s\n" % mode) + frontends)
        self.proc = subprocess.Popen(["haproxy", "-db", "-f", cfg], stdin=subprocess.DEVNULL,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        test.addCleanup(self.close)
        for port in ports:
            wait_until(lambda: listening(port) or self.proc.poll() is not None, "haproxy")
            if self.proc.poll() is not None:
                raise AssertionError("haproxy ended: %r" % self.proc.stderr.read())

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(WAIT)
        self.proc.stderr.close()


class ProxyCase(CertsCase):
    def tls_listen(self, **fields):
        return {"certs": [self.certs.pair("server")], **fields}

    def client(self, **kw):
        return client_context(self.certs, **kw)


class SendsHeader(ProxyCase):
    """proxy-protocol: the header the backend gets before any other byte."""

    def test_plain_listeners(self):
        backend = HeaderBackend(self)
        rows = [(version, host) for version in ("v1", "v2") for host in ("127.0.0.1", "::1")]
        tunnels = [tunnel(backend.port, connect={"proxy-protocol": version}, host=host)
                   for version, host in rows]
        svc = serve(self, tunnels)
        for (version, host), t in zip(rows, tunnels):
            with self.subTest(version=version, host=host):
                own, reply, _ = exchange(t["listen"]["port"], b"plain", host=host)
                self.assertEqual(reply, b"plain")
                self.assertEqual(backend.header(), header_for(version, own, listen_end(t)))
        self.assertEqual(svc.stderr(), START)

    def test_tls_listeners_tell_the_session(self):
        backend = HeaderBackend(self)
        mtls = {"client-auth": "required", "ca_pem": self.certs.items("ca"),
                "custom": "nextProtos: h2, http/1.1"}
        # Each row: proxy-protocol, listen fields, client settings, server
        # name asked for, then the TLVs expected after the addresses.
        rows = [
            ("v2", mtls, {"cert": "client", "alpn": ["h2"]}, "localhost",
             [tlv(ALPN, b"h2"), tlv(AUTHORITY, b"localhost"),
              ssl_tlv(CLIENT_SSL | CERT_CONN | CERT_SESS, cn="client")]),
            ("v2", {"client-auth": "any"}, {"cert": "client"}, "localhost",
             [tlv(AUTHORITY, b"localhost"),
              ssl_tlv(CLIENT_SSL | CERT_CONN | CERT_SESS, CERT_UNTRUSTED, cn="client")]),
            ("v2", {}, {"verify": False, "maximum": ssl.TLSVersion.TLSv1_2}, None,
             [ssl_tlv(CLIENT_SSL, version="TLSv1.2")]),
            ("v1", mtls, {"cert": "client", "alpn": ["h2"]}, "localhost", []),
        ]
        tunnels = [tunnel(backend.port, self.tls_listen(**listen), {"proxy-protocol": version})
                   for version, listen, *_ in rows]
        serve(self, tunnels)
        for (version, _, client, sni, tlvs), t in zip(rows, tunnels):
            with self.subTest(version=version, client=client):
                own, reply, _ = exchange(t["listen"]["port"], b"tls", ctx=self.client(**client),
                                         sni=sni)
                self.assertEqual(reply, b"tls")
                self.assertEqual(backend.header(), header_for(version, own, listen_end(t), *tlvs))

    def test_resumed_session_names_the_certificate_of_its_first_handshake(self):
        backend = HeaderBackend(self)
        t = tunnel(backend.port, self.tls_listen(**{"client-auth": "required",
                                                    "ca_pem": self.certs.items("ca")}),
                   {"proxy-protocol": "v2"})
        serve(self, [t])
        ctx = self.client(cert="client")
        session = None
        for bits in (CLIENT_SSL | CERT_CONN | CERT_SESS, CLIENT_SSL | CERT_SESS):
            own, reply, (session, reused) = exchange(t["listen"]["port"], ctx=ctx, sni="localhost",
                                                     session=session)
            self.assertEqual((reply, reused), (b"ping", bits & CERT_CONN == 0))
            self.assertEqual(backend.header(), v2(own, listen_end(t), tlv(AUTHORITY, b"localhost"),
                                                  ssl_tlv(bits, cn="client")))

    def test_silent_tls_client_gets_no_backend(self):
        # A v2 header tells of the client's handshake, so that runs before
        # the dial, within the listen handshake limit.
        backend = HeaderBackend(self)
        t = tunnel(backend.port, self.tls_listen(**{"handshake-timeout": 1}),
                   {"proxy-protocol": "v2"})
        svc = serve(self, [t])
        with socket.create_connection(listen_end(t), timeout=WAIT) as s:
            began = time.monotonic()
            self.assertTrue(closed_by_peer(s))
            self.assertGreater(time.monotonic() - began, 0.9)
        self.assertEqual(backend.server.accepted, 0)
        self.assertEqual(svc.stderr(), START)

    def test_header_comes_before_the_backend_handshake(self):
        server = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        server.load_cert_chain(self.certs.path("server.crt"), self.certs.path("server.key"))
        backend = HeaderBackend(self, tls=server)
        t = tunnel(backend.port, connect={
            "proxy-protocol": "v2", "tls": True, "server-name": "localhost",
            "ca": [self.certs.path("ca.crt")], "ca_pem": self.certs.items("ca")})
        serve(self, [t])
        own, reply, _ = exchange(t["listen"]["port"], b"over tls")
        self.assertEqual(reply, b"over tls")
        self.assertEqual(backend.header(), v2(own, listen_end(t)))

    def test_haproxy_reads_the_true_client(self):
        port = free_port()
        Haproxy(self, "http", (
            "frontend fe\n    bind 127.0.0.1:%d accept-proxy\n"
            "    http-request return status 200 content-type text/plain lf-string "
            "\"%%[src] %%[src_port] %%[dst] %%[dst_port] %%[fc_pp_authority]\"\n" % port), [port])
        rows = [("v1", True), ("v2", True), ("v2", False)]
        tunnels = [tunnel(port, self.tls_listen() if tls else None, {"proxy-protocol": version})
                   for version, tls in rows]
        serve(self, tunnels)
        for (version, tls), t in zip(rows, tunnels):
            with self.subTest(version=version, tls=tls):
                ctx = self.client() if tls else None
                own, body = http_get(t["listen"]["port"], ctx, "localhost" if tls else None)
                authority = "localhost" if version == "v2" and tls else ""
                self.assertEqual(body, ("%s %d 127.0.0.1 %d %s" % (
                    own[0], own[1], t["listen"]["port"], authority)).encode())


def http_get(port, ctx, sni):
    """A GET request through the tunnel; gives the client's own end and the
    body of the answer, read to the end of the stream."""
    with socket.create_connection(("127.0.0.1", port), timeout=WAIT) as raw:
        own = raw.getsockname()[:2]
        with ctx.wrap_socket(raw, server_hostname=sni) if ctx else raw as s:
            s.sendall(b"GET / HTTP/1.0\r\n\r\n")
            got = b""
            while chunk := s.recv(65536):
                got += chunk
            return own, got.split(b"\r\n\r\n", 1)[1]


class AcceptsHeader(ProxyCase):
    """accept-proxy: the header a listener takes from its client first."""

    def test_header_names_the_client(self):
        backend = HeaderBackend(self)
        tunnels = [tunnel(backend.port, {"accept-proxy": True}, {"proxy-protocol": v})
                   for v in ("v1", "v2")]
        serve(self, tunnels)
        a, b = ("192.0.2.1", 40000), ("198.51.100.2", 443)
        a6, b6 = ("2001:db8::1", 40001), ("2001:db8::2", 8443)
        # Each row: the header sent, then the ends it names (None: the
        # socket's own).
        rows = [
            (v1(a, b), (a, b)),
            (v2(a6, b6, tlv(ALPN, b"h2"), tlv(0xE0, b"anything")), (a6, b6)),
            (b"PROXY UNKNOWN ignored\r\n", None),
            (v2(None, None, command=LOCAL), None),
        ]
        for sent, ends in rows:
            for version, t in zip(("v1", "v2"), tunnels):
                with self.subTest(sent=sent, version=version):
                    # Header and payload in one segment: the payload is
                    # relayed whole.
                    own, reply, _ = exchange(t["listen"]["port"], b"after the header",
                                             preface=sent)
                    self.assertEqual(reply, b"after the header")
                    src, dst = ends or (own, listen_end(t))
                    self.assertEqual(backend.header(), header_for(version, src, dst))

    def test_header_in_pieces(self):
        backend = HeaderBackend(self)
        t = tunnel(backend.port, {"accept-proxy": True}, {"proxy-protocol": "v1"})
        serve(self, [t])
        a, b = ("192.0.2.7", 1), ("192.0.2.8", 65535)
        for sent in (v1(a, b), v2(a, b)):
            with self.subTest(sent=sent), socket.create_connection(listen_end(t), timeout=WAIT) as s:
                for byte in sent:
                    s.sendall(bytes([byte]))
                    time.sleep(0.01)
                s.sendall(b"late")
                self.assertEqual(recv_exact(s, 4), b"late")
                self.assertEqual(backend.header(), v1(a, b))

    def test_behind_haproxy(self):
        backend = HeaderBackend(self)
        # Each row: what haproxy sends, whether the listener terminates TLS,
        # then the header wirecloak sends on.
        rows = [("send-proxy", False, "v1"), ("send-proxy-v2", False, "v2"),
                ("send-proxy", True, "v2"), ("send-proxy-v2", True, "v1")]
        tunnels = [tunnel(backend.port, self.tls_listen(**{"accept-proxy": True}) if tls
                          else {"accept-proxy": True}, {"proxy-protocol": out})
                   for _, tls, out in rows]
        fronts = [free_port() for _ in rows]
        Haproxy(self, "tcp", "".join(
            "listen p%d\n    bind 127.0.0.1:%d\n    server w 127.0.0.1:%d %s\n" %
            (i, port, t["listen"]["port"], send)
            for i, ((send, _, _), port, t) in enumerate(zip(rows, fronts, tunnels))), fronts)
        serve(self, tunnels)
        for (send, tls, out), port, t in zip(rows, fronts, tunnels):
            with self.subTest(send=send, tls=tls, out=out):
                ctx = self.client() if tls else None
                own, reply, _ = exchange(port, b"via haproxy", ctx=ctx,
                                         sni="localhost" if tls else None)
                self.assertEqual(reply, b"via haproxy")
                tlvs = [tlv(AUTHORITY, b"localhost"), ssl_tlv(CLIENT_SSL)] if tls else []
                self.assertEqual(backend.header(),
                                 header_for(out, own, ("127.0.0.1", port), *tlvs))


class RefusesHeader(ProxyCase):
    """A connection without a valid header ends without a word and without a
    backend connection; the service goes on serving."""

    def test_bad_headers(self):
        backend = HeaderBackend(self)
        limited = {"accept-proxy": True, "handshake-timeout": 1}
        plain = tunnel(backend.port, limited, {"proxy-protocol": "v1"})
        tls = tunnel(backend.port, self.tls_listen(**limited), {"proxy-protocol": "v1"})
        svc = serve(self, [plain, tls])
        good = v2(("192.0.2.1", 1000), ("192.0.2.2", 2000))
        wrong = bytearray(good)
        wrong[7] ^= 0x01
        # Each row: what the client sends, whether it then ends its side, and
        # whether the listener is the TLS one.
        rows = [
            ("truncated text", b"PROXY TCP4 192.0.2.1 192.0.2.2 1000", True, False),
            ("truncated binary", good[:20], True, False),
            ("wrong signature", bytes(wrong), False, False),
            ("garbage", b"GET / HTTP/1.1\r\nHost: x\r\n\r\n", False, False),
            ("bad address", b"PROXY TCP4 192.0.2.300 192.0.2.2 1000 2000\r\n", False, False),
            ("bad family", good[:13] + b"\x41" + good[14:], False, False),
            ("too slow", b"PROXY TCP4 ", False, False),
            ("TLS without a header", None, False, True),
        ]
        for name, sent, end, on_tls in rows:
            with self.subTest(name):
                port = (tls if on_tls else plain)["listen"]["port"]
                if sent is None:
                    with self.assertRaises((ssl.SSLError, OSError)):
                        exchange(port, ctx=self.client(), sni="localhost")
                    continue
                with socket.create_connection(("127.0.0.1", port), timeout=WAIT) as s:
                    began = time.monotonic()
                    s.sendall(sent)
                    if end:
                        s.shutdown(socket.SHUT_WR)
                    self.assertTrue(closed_by_peer(s))
                    if name == "too slow":
                        self.assertGreater(time.monotonic() - began, 0.9)
        self.assertEqual(backend.server.accepted, 0)
        self.assertIsNone(svc.proc.poll())
        for t in (plain, tls):
            ctx = self.client() if t is tls else None
            _, reply, _ = exchange(t["listen"]["port"], ctx=ctx, sni="localhost", preface=good)
            self.assertEqual(reply, b"ping")
            self.assertEqual(backend.header(), v1(("192.0.2.1", 1000), ("192.0.2.2", 2000)))
        self.assertEqual(svc.stderr(), START)


class OpeningLimit(ProxyCase):
    def test_header_and_handshake_share_the_handshake_limit(self):
        """The PROXY header and the TLS handshake after it have one limit
        together: a client that spends most of it on a slow header, then
        stalls in its handshake, is cut at that limit; one that completes its
        handshake at once after the same slow header is served."""
        backend = HeaderBackend(self)
        t = tunnel(backend.port, self.tls_listen(**{"accept-proxy": True, "handshake-timeout": 2}),
                   {"proxy-protocol": "v1"})
        svc = serve(self, [t])
        header = b"PROXY TCP4 192.0.2.1 192.0.2.2 1000 2000\r\n"

        def slow_header(s):
            for i in range(0, len(header), 4):
                s.sendall(header[i:i + 4])
                time.sleep(1.5 / (len(header) / 4))

        with socket.create_connection(listen_end(t), timeout=WAIT) as s:
            began = time.monotonic()
            slow_header(s)
            # A handshake record announced and never sent.
            s.sendall(bytes([22, 3, 1, 0x40, 0]) + bytes(10))
            self.assertTrue(closed_by_peer(s))
            took = time.monotonic() - began
            self.assertGreaterEqual(took, 2.0)
            # Two limits in a row would be past 3.5 s.
            self.assertLess(took, 3.4)
        self.assertEqual(backend.server.accepted, 0)
        with socket.create_connection(listen_end(t), timeout=WAIT) as raw:
            slow_header(raw)
            with self.client().wrap_socket(raw, server_hostname="localhost") as s:
                s.sendall(b"ping")
                self.assertEqual(receive_upto(s, 4), b"ping")
        self.assertEqual(backend.header(), v1(("192.0.2.1", 1000), ("192.0.2.2", 2000)))
        self.assertEqual(svc.stderr(), START)


if __name__ == "__main__":
    unittest.main()
