"""The example configurations, run as written: each gets the certificate
files it names, made in a temporary directory beside a copy of it, and free
loopback ports in place of its own."""
import os
import re
import shutil
import unittest

from certs import make_cert
from harness import EchoServer, Service, TempDir, free_port, listening, wait_until
from tlsrig import CertsCase, SServer, attempt, client_context, plain_exchange

EXAMPLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "../../examples")


class Examples(CertsCase):

    def run_example(self, name, files, ports):
        """Copies the example into a temporary directory with `files` (name
        in the example -> file of the shared certificates) and the ports
        replaced as `ports` maps them; runs it in the foreground until the
        test ends. Gives the new listen port."""
        tmp = TempDir().__enter__()
        self.addCleanup(tmp.__exit__, None, None, None)
        for dst, src in files.items():
            shutil.copy(self.certs.path(src), os.path.join(tmp.path, dst))
        with open(os.path.join(EXAMPLES, name)) as f:
            text = f.read()
        for old, new in ports.items():
            text, count = re.subn(r'"port": %d\b' % old, '"port": %d' % new, text)
            self.assertEqual(count, 1, "port %d in %s" % (old, name))
        path = tmp.write(name, text)
        svc = Service(None, mode="--foreground", path=path).started()
        self.addCleanup(svc.close)
        return svc

    def test_plain(self):
        with EchoServer() as backend:
            port = free_port()
            self.run_example("plain.json", {}, {8000: port, 8080: backend.port})
            wait_until(lambda: listening(port), "the listener")
            self.assertEqual(plain_exchange(port, b"plain both ways\n"), b"plain both ways\n")

    def test_tls_termination(self):
        with EchoServer() as backend:
            port = free_port()
            self.run_example("tls-termination.json",
                             {"server.crt": "server.crt", "server.key": "server.key"},
                             {8443: port, 8080: backend.port})
            wait_until(lambda: listening(port), "the listener")
            self.assertEqual(attempt(port, client_context(self.certs)), "ok")

    def test_mtls_pinning(self):
        with EchoServer() as backend:
            port = free_port()
            svc = self.run_example("mtls-pinning.json",
                                   {"server.crt": "server.crt", "server.key": "server.key",
                                    "clients.pem": "client.crt"},
                                   {8443: port, 8080: backend.port})
            wait_until(lambda: listening(port), "the listener")
            make_cert(self.certs.dir, "unlisted", cn="unlisted", san="DNS:unlisted", client=True)
            for cert, want in (("client", "ok"), ("unlisted", "refused"), ("stranger", "refused"),
                               (None, "refused")):
                with self.subTest(cert=cert):
                    self.assertEqual(attempt(port, client_context(self.certs, cert=cert)), want)
            self.assertNotIn(b"WARNING", svc.stderr())

    def test_tls_origination(self):
        backend = SServer(self, self.certs, "-Verify", "1", "-CAfile", self.certs.path("ca.crt"),
                          "-alpn", "http/1.1")
        port = free_port()
        svc = self.run_example("tls-origination.json",
                               {"backend-ca.crt": "ca.crt", "client.crt": "client.crt",
                                "client.key": "client.key"},
                               {8080: port, 8443: backend.port})
        wait_until(lambda: listening(port), "the listener")
        self.assertEqual(plain_exchange(port, b"plain in, TLS out\n"), b"tuo SLT ,ni nialp\n")
        self.assertNotIn(b"WARNING", svc.stderr())


if __name__ == "__main__":
    unittest.main()
