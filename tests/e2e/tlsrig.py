"""Certificates, tunnel records and TLS peers for the TLS end-to-end tests.

Every certificate and key is made at run time in a temporary directory."""
import os
import socket
import ssl
import subprocess
import unittest

from certs import make_ca, make_cert
from harness import WAIT, Backend, Service, TempDir, echo, free_port, listening, wait_until


class CertsCase(unittest.TestCase):
    """A test case class whose tests share one set of run-time certificates,
    made once for the class."""

    @classmethod
    def setUpClass(cls):
        cls.certs = Certs()

    @classmethod
    def tearDownClass(cls):
        cls.certs.close()


class Certs:
    """The certificates the TLS tests share, made once per test class."""

    def __init__(self):
        self.tmp = TempDir().__enter__()
        d = self.dir = self.tmp.path
        make_ca(d, "ca")
        make_ca(d, "other")
        make_cert(d, "server")  # localhost, 127.0.0.1 and ::1
        make_cert(d, "server-rsa", rsa=True)
        make_cert(d, "second", cn="second.test", san="DNS:second.test")
        make_cert(d, "elsewhere", cn="elsewhere.test", san="DNS:elsewhere.test")
        make_cert(d, "expired", days=-1)
        make_cert(d, "foreign", ca="other")
        make_cert(d, "client", cn="client", san="DNS:client", client=True)
        make_cert(d, "stranger", ca="other", cn="stranger", san="DNS:stranger", client=True)
        # Leaf and issuer in one file: a presented chain of two.
        # stranger-chain claims our CA without being signed by it.
        for leaf in ("server", "client", "stranger"):
            self.tmp.write(leaf + "-chain.crt", self.text(leaf + ".crt") + self.text("ca.crt"))

    def close(self):
        self.tmp.__exit__(None, None, None)

    def path(self, name):
        return os.path.join(self.dir, name)

    def text(self, name):
        with open(self.path(name)) as f:
            return f.read()

    def der(self, name):
        return ssl.PEM_cert_to_DER_cert(self.text(name + ".crt"))

    def pair(self, cert, key=None, passphrase=""):
        """A certs entry in the internal form: names with their texts."""
        key = key or cert.replace("-chain", "") + ".key"
        return {"cert": self.path(cert + ".crt"), "key": self.path(key),
                "cert_pem": self.text(cert + ".crt"), "key_pem": self.text(key),
                "passphrase": passphrase}

    def items(self, *names):
        """ca_pem items for certificate files."""
        return [{"cert": self.path(n + ".crt"), "cert_pem": self.text(n + ".crt")} for n in names]


def tls_tunnel(backend_port, listen=None, connect=None):
    """A tunnel record on a free loopback port; `listen` and `connect` add
    to (or replace) the fields of each side."""
    return {"listen": {"address": "127.0.0.1", "port": free_port(), **(listen or {})},
            "connect": {"address": "127.0.0.1", "port": backend_port, "timeout": 5,
                        **(connect or {})}}


def serve(test, tunnels, **kw):
    """A service running the tunnels, ended with the test; waits until every
    listener is open."""
    svc = Service(tunnels, **kw).started()
    test.addCleanup(svc.close)
    for t in tunnels:
        wait_until(lambda: listening(t["listen"]["port"]), "the listener on %d" % t["listen"]["port"])
    return svc


def client_context(certs, cert=None, verify=True, alpn=None, minimum=None, maximum=None):
    """A Python TLS client context trusting our CA; `cert` names the key
    pair it presents."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    if verify:
        ctx.load_verify_locations(certs.path("ca.crt"))
    else:
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
    if cert:
        ctx.load_cert_chain(certs.path(cert + ".crt"), certs.path(cert.replace("-chain", "") + ".key"))
    if alpn:
        ctx.set_alpn_protocols(alpn)
    if minimum:
        ctx.minimum_version = minimum
    if maximum:
        ctx.maximum_version = maximum
    return ctx


class Exchange:
    """One connection through a TLS listener to an echo backend: what came
    back and what the handshake agreed. The payload goes in steps, each read
    back before the next is sent, so that no buffer along the way fills."""

    STEP = 64 * 1024

    def __init__(self, port, ctx, payload, hostname):
        with socket.create_connection(("127.0.0.1", port), timeout=WAIT) as raw:
            with ctx.wrap_socket(raw, server_hostname=hostname) as s:
                self.peer = s.getpeercert(binary_form=True)
                self.alpn = s.selected_alpn_protocol()
                self.version = s.version()
                got = bytearray()
                for at in range(0, len(payload), self.STEP):
                    s.sendall(payload[at:at + self.STEP])
                    while len(got) < min(len(payload), at + self.STEP):
                        chunk = s.recv(65536)
                        if not chunk:
                            break
                        got += chunk
                self.reply = bytes(got)


def attempt(port, ctx, hostname="localhost", payload=b"ping"):
    """"ok" when the payload came back through the tunnel, "refused" when the
    handshake failed or the connection ended without the answer. A wait that
    runs out is a failure of the test, not a refusal."""
    try:
        return "ok" if Exchange(port, ctx, payload, hostname).reply == payload else "refused"
    except TimeoutError:
        raise
    except (ssl.SSLError, OSError):
        return "refused"


class TlsEcho:
    """A loopback TLS echo backend in Python; notes the server name, the
    application protocol and whether the session was resumed, of every
    handshake. A new `ctx` is a backend restarted: new ticket keys."""

    def __init__(self, certs, cert="server", alpn=None, maximum=None, host="127.0.0.1"):
        self.ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.ctx.load_cert_chain(certs.path(cert + ".crt"), certs.path(cert.replace("-chain", "") + ".key"))
        if alpn:
            self.ctx.set_alpn_protocols(alpn)
        if maximum:
            self.ctx.maximum_version = maximum
        self.names, self.protocols, self.reused = [], [], []
        self.ctx.sni_callback = lambda sock, name, ctx: self.names.append(name)
        self.server = Backend(self._echo, host)
        self.port = self.server.port

    def _echo(self, conn):
        try:
            with self.ctx.wrap_socket(conn, server_side=True) as s:
                self.protocols.append(s.selected_alpn_protocol())
                self.reused.append(s.session_reused)
                echo(s)
        except ssl.SSLError:
            pass

    def close(self):
        self.server.close()


class SServer:
    """openssl s_server on a loopback port, answering every line reversed
    (-rev); ended by its process ID."""

    def __init__(self, test, certs, *extra):
        self.port = free_port()
        self.proc = subprocess.Popen(
            ["openssl", "s_server", "-accept", "127.0.0.1:%d" % self.port, "-rev",
             "-cert", certs.path("server.crt"), "-key", certs.path("server.key"), *extra],
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        test.addCleanup(self.close)
        wait_until(lambda: listening(self.port), "openssl s_server")

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(WAIT)


def plain_exchange(port, payload=b"ping\n", want=None):
    """Sends the payload through a plain listener; gives what came back, up
    to `want` bytes (as many as were sent by default), or less at the end. A
    connection closed with the payload unread ends with a reset."""
    want = len(payload) if want is None else want
    got = b""
    with socket.create_connection(("127.0.0.1", port), timeout=WAIT) as s:
        s.sendall(payload)
        while len(got) < want:
            try:
                chunk = s.recv(65536)
            except ConnectionResetError:
                break
            if not chunk:
                break
            got += chunk
    return got
