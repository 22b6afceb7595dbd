"""Loading certificate, key and CA files: warnings in order, prompts, the final status."""
import json
import os
import subprocess
import unittest

from certs import encrypt_key, make_ca, make_cert
from harness import BIN, TempDir

FATAL = "Failed read certiticate or private key files."


def reports(stderr):
    """The reports on standard error as (prefix+message, error or None) pairs."""
    out = []
    for line in stderr.decode().split("\n"):
        if line.startswith("         Error: "):
            out[-1] = (out[-1][0], line[len("         Error: "):-1])
        elif line:
            out.append((line, None))
    return out


class Loading(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = TempDir().__enter__()
        d = cls.tmp.path
        make_ca(d)
        make_cert(d, "server")
        encrypt_key(d, "server.key", "enc.key", "aes256", "right", refused=("bad", "wrong"))
        cls.tmp.write("garbage.key", "not a key at all\n")
        with open(os.path.join(d, "ca.crt")) as f:
            ca = f.read()
        cls.tmp.write("damaged-first.crt",
                      "-----BEGIN CERTIFICATE-----\nMIIB!!!\n-----END CERTIFICATE-----\n" + ca)
        cls.tmp.write("commented.crt", ca.replace("-----\n", "-----\nthe test CA\n\n", 1))

    @classmethod
    def tearDownClass(cls):
        cls.tmp.__exit__(None, None, None)

    def launch(self, tunnels, stdin=b"", user="no-such-user-wc"):
        """Runs the foreground road with an unknown run-as user, so that a
        configuration that loads ends at the account step (status 4)."""
        path = self.tmp.write("c.json", json.dumps({"user": user, "tunnels": tunnels}))
        p = subprocess.run([BIN, "--foreground", "--mono", "--config", path], input=stdin,
                           capture_output=True, timeout=60, env={"PATH": os.environ["PATH"]})
        return p.returncode, reports(p.stderr)

    def abs(self, name):
        return os.path.join(self.tmp.path, name)

    def test_broken_configurations(self):
        listen = {"address": "127.0.0.1", "port": 1}
        connect = {"address": "127.0.0.1", "port": 2}
        name = "<127.0.0.1:1 -> 127.0.0.1:2>"
        pair = {"cert": "server.crt", "key": "server.key"}
        missing = self.abs("missing.crt")
        cases = [
            ("client certificates need a CA",
             [{"listen": dict(listen, certs=[pair], **{"client-auth": " Required "}), "connect": connect}],
             [("WARNING: The CA certificate is required to validate client certificates: 0:%s." % name, None)]),
            ("spaces-only certificate name",
             [{"listen": dict(listen, certs=[{"cert": "  ", "key": "server.key"}]), "connect": connect}],
             [("WARNING: The server certificate file is required: 0:%s - 0." % name, None),
              ("WARNING: Failed to load server certificate:   .", ...)]),
            ("missing certificate file, then its decoding",
             [{"listen": dict(listen, certs=[{"cert": "missing.crt", "key": "server.key"}]), "connect": connect}],
             [("WARNING: Failed to read server certificate file: %s." % missing,
               "open %s: no such file or directory" % missing),
              ("WARNING: Failed to load server certificate: missing.crt.", ...)]),
            ("a key that is not PEM fails without a prompt",
             [{"listen": dict(listen, certs=[{"cert": "server.crt", "key": "garbage.key"}]), "connect": connect}],
             [("WARNING: Failed to load server certificate: server.crt.", ...)]),
            ("CA files: missing, and one holding only a key; also without pairs",
             [{"listen": dict(listen, ca=["ca.crt", "nope.crt", "server.key"]), "connect": connect}],
             [("WARNING: Failed to read CA certificate file: %s." % self.abs("nope.crt"), ...),
              ("WARNING: Falied to load CA certificate file: %s." % self.abs("server.key"), None)]),
            ("CA files with a certificate after a malformed block, or in a block with a header section",
             [{"listen": dict(listen, ca=["damaged-first.crt", "commented.crt", "ca.crt"]), "connect": connect}],
             [("WARNING: Falied to load CA certificate file: %s." % self.abs("damaged-first.crt"), None),
              ("WARNING: Falied to load CA certificate file: %s." % self.abs("commented.crt"), None)]),
            ("client side messages, only when tls is on; the first failing tunnel ends the run",
             [{"listen": listen, "connect": dict(connect, certs=[{"cert": "", "key": "x"}], ca=["nope"])},
              {"listen": listen, "connect": dict(connect, tls=True, certs=[{"cert": "", "key": ""}])},
              {"listen": listen, "connect": dict(connect, tls=True, ca=["nope"])}],
             [("WARNING: The client certificate file is required: 1:%s - 0." % name, None),
              ("WARNING: The client private file is required: 1:%s - 0." % name, None),
              ("WARNING: Failed to load client certificate: .", ...)]),
        ]
        for title, tunnels, expected in cases:
            with self.subTest(title):
                status, got = self.launch(tunnels)
                self.assertEqual(status, 2, got)
                self.assertEqual(got[-1], ("ABORTED: " + FATAL, None))
                got = got[:-1]
                self.assertEqual([m for m, _ in got], [m for m, _ in expected])
                for (_, gerr), (_, eerr) in zip(got, expected):
                    if eerr is not ...:
                        self.assertEqual(gerr, eerr)
                    else:
                        self.assertIsNotNone(gerr)

    def tunnel_with_key(self, key, passphrase=""):
        return [{"listen": {"address": "127.0.0.1", "port": 1,
                            "certs": [{"cert": "server.crt", "key": key, "passphrase": passphrase}]},
                 "connect": {"address": "127.0.0.1", "port": 2}}]

    def test_pass_phrase_from_the_configuration_needs_no_prompt(self):
        status, got = self.launch(self.tunnel_with_key("enc.key", "right"))
        self.assertEqual(got, [("ABORTED: Failed to get user no-such-user-wc information.",
                                "user: unknown user no-such-user-wc")])
        self.assertEqual(status, 4)

    def test_prompts(self):
        prompt = "Enter ./enc.key pass phrase: "
        cases = [
            # Two wrong answers: no third prompt, the pair fails.
            (b"wrong\nwrong\nright\n", 2, 2),
            # End of input: each prompt fails at once.
            (b"", 2, 2),
            # A right answer after a wrong one.
            (b"wrong\nright\n", 2, 4),
        ]
        for stdin, prompts, status in cases:
            with self.subTest(stdin=stdin):
                path = self.tmp.write("c.json", json.dumps(
                    {"user": "no-such-user-wc", "tunnels": self.tunnel_with_key("./enc.key", "bad")}))
                p = subprocess.run([BIN, "--foreground", "--mono", "--config", path], input=stdin,
                                   capture_output=True, timeout=60)
                self.assertEqual(p.returncode, status, p.stderr)
                self.assertEqual(p.stderr.count((prompt + "\n").encode()), prompts)
                if status == 2:
                    self.assertIn(b"WARNING: Failed to load server certificate: server.crt.\n"
                                  b"         Error: x509: decryption password incorrect.\n", p.stderr)


if __name__ == "__main__":
    unittest.main()
