"""The example configurations and the README's tutorial, run as written.

The certificate files come from examples/make-certs, run on a copy of
examples/ in a temporary directory (the checkout is never written to); free
loopback ports take the place of the examples' own."""
import os
import re
import shlex
import shutil
import signal
import subprocess
import unittest

from certs import make_ca, make_cert
from harness import WAIT, EchoServer, Service, TempDir, free_port, listening, wait_until
from tlsrig import SServer, attempt, client_context, plain_exchange

ROOT = os.path.normpath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "../.."))
EXAMPLES = os.path.join(ROOT, "examples")
MADE = ("*.crt", "*.key", "*.pem")  # what make-certs writes, and git ignores


class Files:
    """Certificate files in a directory; `alias` maps a name asked for to
    the file that stands for it."""

    def __init__(self, d, alias=None):
        self.dir, self.alias = d, alias or {}

    def path(self, name):
        return os.path.join(self.dir, self.alias.get(name, name))


def copy_examples(top):
    """examples/ of the checkout copied to top/examples, without files that a
    run of make-certs in the checkout left there. Gives the copy's path."""
    dst = os.path.join(top, "examples")
    shutil.copytree(EXAMPLES, dst, ignore=shutil.ignore_patterns(*MADE))
    return dst


def make_certs(top, *args):
    """Runs examples/make-certs from top, as the README does."""
    return subprocess.run(["examples/make-certs", *args], cwd=top, capture_output=True,
                          timeout=60)


def substitute_ports(text, ports):
    """Every port of `ports` named in text, as a whole number, replaced by
    its stand-in."""
    return re.sub(r"(?<!\d)(%s)(?!\d)" % "|".join(map(str, ports)),
                  lambda m: str(ports[int(m.group(1))]), text)


def tutorial():
    """The shell commands of the README's tutorial: a list of (step, lines),
    step 0 being what comes before step 1."""
    with open(os.path.join(ROOT, "README.md")) as f:
        readme = f.read()
    section = readme.split("\n## Five-minute tutorial\n", 1)[1].split("\n## ", 1)[0]
    steps = []
    for chunk in re.split(r"^(?=\*\*\d+\. )", section, flags=re.M):
        number = re.match(r"\*\*(\d+)\. ", chunk)
        lines = [ln for block in re.findall(r"^```sh\n(.*?)^```", chunk, flags=re.M | re.S)
                 for ln in block.splitlines() if ln.strip()]
        steps.append((int(number.group(1)) if number else 0, lines))
    return steps


class Examples(unittest.TestCase):

    @classmethod
    def setUpClass(cls):
        cls.tmp = TempDir().__enter__()
        copy_examples(cls.tmp.path)
        done = make_certs(cls.tmp.path)
        assert done.returncode == 0, done.stderr
        cls.certs = Files(os.path.join(cls.tmp.path, "examples"))

    @classmethod
    def tearDownClass(cls):
        cls.tmp.__exit__(None, None, None)

    def run_example(self, name, ports):
        """Runs the example, beside the files make-certs made, with its ports
        replaced as `ports` maps them, in the foreground until the test ends."""
        with open(self.certs.path(name)) as f:
            text = f.read()
        for old, new in ports.items():
            text, count = re.subn(r'"port": %d\b' % old, '"port": %d' % new, text)
            self.assertEqual(count, 1, "port %d in %s" % (old, name))
        path = self.tmp.write("examples/run-" + name, text)
        svc = Service(None, mode="--foreground", path=path).started()
        self.addCleanup(svc.close)
        return svc

    def test_plain(self):
        with EchoServer() as backend:
            port = free_port()
            self.run_example("plain.json", {8000: port, 8080: backend.port})
            wait_until(lambda: listening(port), "the listener")
            self.assertEqual(plain_exchange(port, b"plain both ways\n"), b"plain both ways\n")

    def test_tls_termination(self):
        with EchoServer() as backend:
            port = free_port()
            self.run_example("tls-termination.json", {8443: port, 8080: backend.port})
            wait_until(lambda: listening(port), "the listener")
            self.assertEqual(attempt(port, client_context(self.certs)), "ok")

    def test_mtls_pinning(self):
        with EchoServer() as backend:
            port = free_port()
            svc = self.run_example("mtls-pinning.json", {8443: port, 8080: backend.port})
            wait_until(lambda: listening(port), "the listener")
            d = self.certs.dir
            make_cert(d, "unlisted", cn="unlisted", san="DNS:unlisted", client=True)
            make_ca(d, "other")
            make_cert(d, "stranger", ca="other", cn="stranger", san="DNS:stranger", client=True)
            for cert, want in (("client", "ok"), ("unlisted", "refused"), ("stranger", "refused"),
                               (None, "refused")):
                with self.subTest(cert=cert):
                    self.assertEqual(attempt(port, client_context(self.certs, cert=cert)), want)
            self.assertNotIn(b"WARNING", svc.stderr())

    def test_tls_origination(self):
        # The backend presents its own certificate, issued by its own CA, and
        # asks for a client certificate issued by ours.
        backend_files = Files(self.certs.dir, {"server.crt": "backend.crt",
                                               "server.key": "backend.key"})
        backend = SServer(self, backend_files, "-Verify", "1", "-CAfile", self.certs.path("ca.crt"),
                          "-alpn", "http/1.1")
        port = free_port()
        svc = self.run_example("tls-origination.json", {8080: port, 8443: backend.port})
        wait_until(lambda: listening(port), "the listener")
        self.assertEqual(plain_exchange(port, b"plain in, TLS out\n"), b"tuo SLT ,ni nialp\n")
        self.assertNotIn(b"WARNING", svc.stderr())


class MakeCerts(unittest.TestCase):
    """examples/make-certs, on a copy of examples/."""

    def setUp(self):
        self.tmp = TempDir().__enter__()
        self.addCleanup(self.tmp.__exit__, None, None, None)
        self.dir = copy_examples(self.tmp.path)

    def text(self, name):
        with open(os.path.join(self.dir, name), "rb") as f:
            return f.read()

    def test_makes_every_file_the_examples_name(self):
        before = sorted(os.listdir(self.dir))
        usage = make_certs(self.tmp.path, "--help")
        self.assertEqual(usage.returncode, 0)
        self.assertTrue(usage.stdout.startswith(b"usage: examples/make-certs [--force]\n"))
        self.assertEqual(make_certs(self.tmp.path, "--strange").returncode, 2)
        self.assertEqual(sorted(os.listdir(self.dir)), before)

        self.assertEqual(make_certs(self.tmp.path).returncode, 0)
        # scripts/demo makes the files of demo.json itself.
        for name in set(before) - {"demo.json", "make-certs"}:
            text = self.text(name).decode()
            named = re.findall(r'"(?:cert|key)": "([^"]+)"', text)
            for ca in re.findall(r'"ca": \[([^\]]*)\]', text):
                named += re.findall(r'"([^"]+)"', ca)
            for file in named:
                with self.subTest(example=name, file=file):
                    self.assertTrue(os.path.isfile(os.path.join(self.dir, file)))
        for cert in ("server.crt", "backend.crt"):
            names = subprocess.run(["openssl", "x509", "-in", cert, "-noout", "-checkhost",
                                    "localhost", "-checkip", "127.0.0.1"],
                                   cwd=self.dir, capture_output=True, check=True, timeout=60)
            self.assertEqual(names.stdout, b"Hostname localhost does match certificate\n"
                                           b"IP 127.0.0.1 does match certificate\n", cert)

    def test_keeps_existing_files_unless_forced(self):
        self.assertEqual(make_certs(self.tmp.path).returncode, 0)
        first = self.text("ca.crt")
        os.remove(os.path.join(self.dir, "ca.key"))
        again = make_certs(self.tmp.path)
        self.assertEqual(again.returncode, 1)
        self.assertIn(b"exist already in examples/: ca.crt server.crt", again.stderr)
        self.assertIn(b"nothing was made; run 'examples/make-certs --force'", again.stderr)
        self.assertEqual(self.text("ca.crt"), first)
        self.assertFalse(os.path.exists(os.path.join(self.dir, "ca.key")))

        self.assertEqual(make_certs(self.tmp.path, "--force").returncode, 0)
        self.assertNotEqual(self.text("ca.crt"), first)
        self.assertTrue(os.path.isfile(os.path.join(self.dir, "ca.key")))

    def test_shellcheck_clean(self):
        done = subprocess.run(["shellcheck", os.path.join(EXAMPLES, "make-certs")],
                              capture_output=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stdout.decode())


class Tutorial(unittest.TestCase):
    """Follows the README's tutorial in a copy of examples/: every command as
    printed, with stand-ins for the ports. As in the README, one terminal
    runs the backend, one wirecloak and one the requests; a command started
    in a terminal first ends what ran there before, and each step ends its
    wirecloak with Ctrl-C (SIGINT)."""

    # What each step's request gives: the web server's listing of the
    # directory, and at the end the TLS backend's status page, which shows
    # the client certificate the tunnel presented.
    ANSWERS = {1: b"Directory listing for /", 2: b"Directory listing for /",
               3: b"Directory listing for /", 4: b"Subject: CN=wirecloak example client"}

    def setUp(self):
        self.tmp = TempDir().__enter__()
        self.addCleanup(self.tmp.__exit__, None, None, None)
        self.top = self.tmp.path
        copy_examples(self.top)
        self.ports = {}
        while len(set(self.ports.values())) < 3:
            self.ports = {p: free_port() for p in (8000, 8080, 8443)}
        examples = os.path.join(self.top, "examples")
        for name in os.listdir(examples):
            if name.endswith(".json"):
                path = os.path.join(examples, name)
                with open(path) as f:
                    text = substitute_ports(f.read(), self.ports)
                with open(path, "w") as f:
                    f.write(text)
        self.env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
        self.backend = self.tunnel = None

    def start_backend(self, args):
        self.stop_backend()
        self.backend = subprocess.Popen(args, cwd=self.top, env=self.env, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(self.stop_backend)

    def stop_backend(self):
        if self.backend is not None:
            self.backend.terminate()
            self.backend.wait(WAIT)
            self.backend = None

    def start_tunnel(self, args):
        self.stop_tunnel()
        mode, option, config = args
        self.assertEqual(option, "--config")
        self.tunnel = Service(None, mode=mode, path=os.path.join(self.top, config)).started()
        self.addCleanup(self.tunnel.close)

    def stop_tunnel(self):
        """Ctrl-C: the tunnels end with status 0, having warned of nothing."""
        if self.tunnel is not None:
            status, _, err = self.tunnel.finish(signal.SIGINT)
            self.tunnel = None
            self.assertEqual((status, err.count(b"WARNING")), (0, 0), err)

    def request(self, step, args):
        done = subprocess.run(args, cwd=self.top, env=self.env, capture_output=True,
                              stdin=subprocess.DEVNULL, timeout=WAIT)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn(self.ANSWERS[step], done.stdout)

    def command(self, step, line):
        line = substitute_ports(line, self.ports)
        args = shlex.split(line)
        named = [p for p in self.ports.values() if re.search(r"\b%d\b" % p, line)]
        if args[0] == "examples/make-certs":
            done = make_certs(self.top, *args[1:])
            self.assertEqual(done.returncode, 0, done.stderr)
        elif args[0] in ("python3", "openssl"):
            self.start_backend(args)
            for port in named:
                wait_until(lambda: listening(port), "the backend on %d" % port)
        elif args[0] == "build/wirecloak":
            self.start_tunnel(args[1:])
        elif args[0] == "curl":
            for port in named:
                wait_until(lambda: listening(port), "the listener on %d" % port)
            self.request(step, args)
        else:
            self.fail("a command this test does not know")

    def test_tutorial(self):
        steps = tutorial()
        self.assertEqual([n for n, _ in steps], [0, 1, 2, 3, 4])
        for step, lines in steps:
            try:
                for line in lines:
                    self.command(step, line)
                if step:
                    self.stop_tunnel()
            except AssertionError as e:
                raise AssertionError("step %d, %r: %s" % (step, line, e)) from None
        self.stop_backend()


if __name__ == "__main__":
    unittest.main()
