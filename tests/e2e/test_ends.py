"""How relays end, end to end: nothing either peer was sent is lost when a
relay ends, a transfer that still moves outlives the idle limit, a cut shows
as a reset, and with half-close the end of one direction is passed on alone.

Each case runs on every pairing of a plain or TLS listener with a plain or
TLS backend that it concerns. The loss cases are tried WIRECLOAK_ENDS_TRIES
times (20 by default), often enough for a lost tail to show."""
import hashlib
import os
import queue
import selectors
import shutil
import socket
import ssl
import subprocess
import threading
import time
import unittest

from harness import WAIT, Backend, free_port
from tlsrig import CertsCase, client_context, serve, tls_tunnel

TRIES = int(os.environ.get("WIRECLOAK_ENDS_TRIES", "20"))
SIDES = [(listen, backend) for listen in ("plain", "tls") for backend in ("plain", "tls")]


def digest(data):
    return hashlib.sha256(data).hexdigest()


def reset(sock):
    """Closes `sock` with a reset."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
    sock.close()


def end_stream(s):
    """Ends the sending side as a careful peer does: close_notify (TLS) or a
    TCP end, then reads and drops what still comes until the peer's end."""
    try:
        if isinstance(s, ssl.SSLSocket):
            # Python's session fails on application data after its own
            # close_notify: the rest is dropped below the session.
            s.unwrap()
            return
        s.shutdown(socket.SHUT_WR)
    except ssl.SSLError:
        s = socket.socket(fileno=os.dup(s.fileno()))
        s.settimeout(WAIT)
    except OSError:
        return
    with s:
        _ignore(lambda: [None for _ in iter(lambda: s.recv(65536), b"")])


def read_slowly(s, step=64 * 1024, pause=0.002):
    """Reads to the end in steps with a pause after each: (bytes, digest)."""
    h, n = hashlib.sha256(), 0
    while True:
        chunk = s.recv(step)
        if not chunk:
            return n, h.hexdigest()
        h.update(chunk)
        n += len(chunk)
        time.sleep(pause)


def exchange(s, upload, until=None):
    """On one thread: sends `upload` (then, when it is a number, that many
    bytes at most, over and over) while reading what comes back, until the
    end of the stream or a cut. Gives (what came back, "end" or "cut": a reset,
    or the end of TCP under a TLS session without close_notify)."""
    s.setblocking(False)
    sel = selectors.DefaultSelector()
    sel.register(s, selectors.EVENT_READ | selectors.EVENT_WRITE)
    got, sending = bytearray(), True
    chunk = upload if isinstance(upload, bytes) else bytes(64 * 1024)
    sent, limit = 0, len(upload) if isinstance(upload, bytes) else upload
    deadline = time.monotonic() + WAIT
    try:
        while time.monotonic() < deadline:
            if sending and sent < limit:
                try:
                    sent += s.send(chunk[:65536] if isinstance(upload, int) else chunk[sent:sent + 65536])
                except (ssl.SSLWantReadError, ssl.SSLWantWriteError, BlockingIOError):
                    pass
                except OSError:  # the peer has gone: what it sent may still be read
                    sending = False
            try:
                data = s.recv(65536)
                if not data:
                    return bytes(got), "end"
                got += data
                if until and len(got) >= until:
                    return bytes(got), "end"
            except (ssl.SSLWantReadError, ssl.SSLWantWriteError, BlockingIOError):
                sel.select(0.05)
            except (ConnectionResetError, ssl.SSLEOFError):
                return bytes(got), "cut"
        raise TimeoutError("no end after %d bytes" % len(got))
    finally:
        sel.close()
        s.setblocking(True)


class EndsCase(CertsCase):
    def server_context(self):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)  # TLS 1.3: two session tickets
        ctx.load_cert_chain(self.certs.path("server.crt"), self.certs.path("server.key"))
        return ctx

    def backend(self, kind, serve_plain):
        """A backend on a loopback port running `serve_plain(sock)` on each
        connection, over a TLS 1.3 session when `kind` is "tls"."""
        ctx = self.server_context() if kind == "tls" else None

        def run(conn):
            if ctx:
                try:
                    conn = ctx.wrap_socket(conn, server_side=True)
                except (ssl.SSLError, OSError):
                    return
            with conn:
                serve_plain(conn)

        b = Backend(run)
        self.addCleanup(b.close)
        return b

    def record(self, listen, backend, backend_port, **extra):
        fields = {}
        if listen == "tls":
            fields["listen"] = {"certs": [self.certs.pair("server")]}
        if backend == "tls":
            fields["connect"] = {"tls": True, "ca": [self.certs.path("ca.crt")], "ca_pem": self.certs.items("ca")}
        return dict(tls_tunnel(backend_port, **fields), **extra)

    def client(self, listen, port):
        raw = socket.create_connection(("127.0.0.1", port), timeout=WAIT)
        if listen == "plain":
            return raw
        # The end of TCP without close_notify is an error, not the end.
        return client_context(self.certs).wrap_socket(raw, server_hostname="localhost", suppress_ragged_eofs=False)

    def served(self, cases, serve_plain, **extra):
        """One service with a tunnel per (listen, backend) case in front of a
        backend running `serve_plain`: {case: listening port}."""
        ports, records = {}, []
        for listen, backend in cases:
            b = self.backend(backend, serve_plain)
            records.append(self.record(listen, backend, b.port, **extra))
            ports[(listen, backend)] = records[-1]["listen"]["port"]
        serve(self, records)
        return ports


class LosesNothing(EndsCase):
    def test_an_upload_reaches_a_backend_that_holds_unread_bytes(self):
        """The client sends 1 MiB and ends its stream; the backend reads slowly
        while its session tickets (TLS) or its own 4 MiB the client never reads
        wait unread in the relay's socket."""
        upload = os.urandom(1 << 20)
        results = queue.Queue()

        def slow_reader(s):
            if not isinstance(s, ssl.SSLSocket):
                flood = threading.Thread(target=lambda: _ignore(s.sendall, bytes(4 << 20)), daemon=True)
                flood.start()
            try:
                results.put(read_slowly(s))
            except OSError as e:
                results.put((-1, repr(e)))
            _ignore(s.shutdown, socket.SHUT_RDWR)

        ports = self.served(SIDES, slow_reader)
        for case, port in ports.items():
            short = []
            for _ in range(TRIES):
                with self.client(case[0], port) as c:
                    c.sendall(upload)
                    end_stream(c)
                    got = results.get(timeout=WAIT)
                    if got != (len(upload), digest(upload)):
                        short.append(got[0])
            self.assertEqual(short, [], "%s: short in %d of %d tries" % (case, len(short), TRIES))

    def test_an_answer_reaches_a_client_still_uploading(self):
        """The backend reads a little, answers 1 MiB and ends its stream while
        the client goes on sending."""
        answer = os.urandom(1 << 20)

        def answer_and_end(s):
            s.recv(1024)
            s.sendall(answer)
            end_stream(s)

        ports = self.served(SIDES, answer_and_end)
        for case, port in ports.items():
            wrong = []
            for _ in range(TRIES):
                with self.client(case[0], port) as c:
                    got, how = exchange(c, 64 << 20)
                    if (digest(got), how) != (digest(answer), "end"):
                        wrong.append((len(got), how))
            self.assertEqual(wrong, [], "%s: %d of %d tries" % (case, len(wrong), TRIES))


def _ignore(call, *args):
    try:
        call(*args)
    except (OSError, ValueError):
        pass


class HonestCuts(EndsCase):
    def test_slow_transfers_outlive_the_idle_limit(self):
        """6 MB at about 1 MB/s under an idle limit of 1 s, downloaded by a slow
        client and uploaded to a slow backend, the connection kept open until
        the last byte: far longer than the kernel takes to announce room."""
        size, step, pause = 6_000_000, 50_000, 0.05
        data = os.urandom(size)
        arrived = queue.Queue()

        def read_in_steps(s, want):
            h, n = hashlib.sha256(), 0
            try:
                while n < want:
                    # A step's worth, however many records it takes, then a
                    # pause.
                    goal = min(want, n + step)
                    while n < goal:
                        chunk = s.recv(goal - n)
                        if not chunk:
                            return n, h.hexdigest()
                        h.update(chunk)
                        n += len(chunk)
                    time.sleep(pause)
            except OSError:
                pass
            return n, h.hexdigest()

        def backend(s):
            first = s.recv(1)
            if first == b"d":
                s.sendall(data)
                s.recv(1)
            else:
                arrived.put(read_in_steps(s, size))
                s.sendall(b"k")

        ports = self.served([("plain", "plain"), ("tls", "tls")], backend, **{"idle-timeout": 1})
        results = {}

        def download(case, port):
            with self.client(case[0], port) as c:
                c.sendall(b"d")
                results[case, "down"] = read_in_steps(c, size)

        def upload(case, port):
            with self.client(case[0], port) as c:
                c.settimeout(WAIT * 3)
                c.sendall(b"u" + data)
                results[case, "up"] = arrived.get(timeout=WAIT * 3)

        runs = [threading.Thread(target=download, args=item) for item in ports.items()]
        runs.append(threading.Thread(target=upload, args=(("plain", "plain"), ports["plain", "plain"])))
        for r in runs:
            r.start()
        for r in runs:
            r.join(WAIT * 4)
        want = {key: (size, digest(data)) for key in results}
        self.assertEqual(len(results), 3)
        self.assertEqual({k: v[0] for k, v in results.items()}, {k: v[0] for k, v in want.items()})
        self.assertEqual(results, want)

    def test_a_backend_reset_reaches_the_client_as_a_reset(self):
        def answer_and_reset(s):
            s.sendall(b"x" * 1000)
            time.sleep(0.2)
            reset(s)

        cases = [("plain", "plain"), ("tls", "plain"), ("plain", "tls"), ("tls", "tls")]
        ports = self.served(cases, answer_and_reset)
        seen = {}
        for case, port in ports.items():
            with self.client(case[0], port) as c:
                c.sendall(b"go")
                seen[case] = exchange(c, b"")
        self.assertEqual({k: (len(v[0]), v[1]) for k, v in seen.items()}, {case: (1000, "cut") for case in cases})


class HalfClose(EndsCase):
    REPLY_FACTOR = 64  # the reply is the request this many times over

    def answer_at_the_end(self, s):
        """Reads the request to its end, then sends the reply and ends."""
        request = bytearray()
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            request += chunk
        s.sendall(bytes(request) * self.REPLY_FACTOR)
        if isinstance(s, ssl.SSLSocket):
            _ignore(s.unwrap)

    def test_the_reply_to_a_half_closed_request_arrives_whole(self):
        ports = self.served(SIDES, self.answer_at_the_end, **{"half-close": True})
        request = os.urandom(20000)
        replies = {}
        for case, port in ports.items():
            if case[0] == "plain":
                with self.client("plain", port) as c:
                    c.sendall(request)
                    c.shutdown(socket.SHUT_WR)
                    replies[case] = exchange(c, b"")
            else:
                replies[case] = self.tls_half_close(port, request)
        want = (request * self.REPLY_FACTOR, "end")
        self.assertEqual({k: (digest(v[0]), v[1]) for k, v in replies.items()},
                         {k: (digest(want[0]), want[1]) for k in replies})

    def tls_half_close(self, port, request):
        """A TLS client that sends its close_notify after the request and
        reads the reply to the peer's: (reply, "end")."""
        ctx = client_context(self.certs)
        incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
        tls = ctx.wrap_bio(incoming, outgoing, server_hostname="localhost")
        with socket.create_connection(("127.0.0.1", port), timeout=WAIT) as raw:

            def pump(call):
                while True:
                    try:
                        result = call()
                        raw.sendall(outgoing.read())
                        return result
                    except ssl.SSLWantReadError:
                        raw.sendall(outgoing.read())
                        data = raw.recv(65536)
                        if data:
                            incoming.write(data)
                        else:
                            incoming.write_eof()

            pump(tls.do_handshake)
            pump(lambda: tls.write(request))
            try:
                tls.unwrap()
            except ssl.SSLWantReadError:
                pass
            raw.sendall(outgoing.read())
            reply = bytearray()
            while True:
                try:
                    reply += pump(lambda: tls.read(65536))
                except ssl.SSLZeroReturnError:
                    return bytes(reply), "end"

    @unittest.skipUnless(shutil.which("socat"), "socat is not installed")
    def test_socat_gets_its_reply(self):
        ports = self.served([("plain", "plain"), ("plain", "tls")], self.answer_at_the_end,
                            **{"half-close": True})
        request = b"a line of a request\n" * 500
        for case, port in ports.items():
            # socat shuts its socket's sending side down at the end of its
            # input, and waits up to -t for the rest.
            out = subprocess.run(["socat", "-t", str(WAIT), "-", "TCP:127.0.0.1:%d" % port], input=request,
                                 capture_output=True, timeout=WAIT * 2)
            self.assertEqual((out.returncode, digest(out.stdout)), (0, digest(request * self.REPLY_FACTOR)), case)

    def test_without_the_key_the_relay_ends_with_the_first_end(self):
        ports = self.served([("plain", "plain")], self.answer_at_the_end, **{"half-close": False})
        with self.client("plain", ports["plain", "plain"]) as c:
            c.sendall(b"request")
            c.shutdown(socket.SHUT_WR)
            self.assertEqual(exchange(c, b""), (b"", "end"))


if __name__ == "__main__":
    unittest.main()
