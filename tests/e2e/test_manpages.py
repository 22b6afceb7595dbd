"""The manual pages: they render without warnings, and what they state about
options, messages, custom settings and examples is what the program does."""
import os
import re
import shutil
import signal
import subprocess
import unittest

from harness import BIN, WAIT, TempDir, aborted, free_port, listening, run, wait_until

MAN = os.path.abspath(os.path.join(os.path.dirname(__file__), "../../man"))
PAGES = ("wirecloak.1", "wirecloak.json.5")


def render(page, width=250):
    """The page as plain text, as man(1) shows it at this width (wide enough
    by default that no sentence is broken or hyphenated)."""
    p = subprocess.run(["groff", "-man", "-Tutf8", "-P-cbou", "-rLL=%dn" % width,
                        os.path.join(MAN, page)], capture_output=True, timeout=60)
    assert p.returncode == 0, p.stderr
    return p.stdout.decode()


def section(text, title):
    """The lines of one top-level section of a rendered page."""
    lines, inside = [], False
    for line in text.split("\n"):
        if line and not line[0].isspace():
            inside = line == title
        elif inside:
            lines.append(line)
    return lines


def tags(lines, pattern):
    """The matches of pattern on the tag lines of a section's list items: a
    line indented by 7 whose item text follows at column 14, on the same
    line after a short tag or on the next line."""
    found = []
    for line, after in zip(lines, lines[1:] + [""]):
        m = re.match(r" {7}" + pattern, line)
        short = re.match(r" {7}\S{1,6} +\S", line) and len(re.match(r" {7}\S+ +", line)[0]) == 14
        if m and (short or (after.startswith(" " * 14) and after.strip())):
            found.append(m.group(1))
    return found


@unittest.skipUnless(shutil.which("groff"), "groff is not installed")
class Rendering(unittest.TestCase):
    def test_groff_without_warnings(self):
        for page in PAGES:
            with self.subTest(page=page):
                p = subprocess.run(["groff", "-ww", "-z", "-man", os.path.join(MAN, page)],
                                   capture_output=True, timeout=60)
                self.assertEqual((p.returncode, p.stderr.decode()), (0, ""))

    def test_man_without_warnings(self):
        if not shutil.which("man"):
            self.skipTest("man is not installed")
        env = dict(os.environ, MANWIDTH="80", MANPAGER="cat", PAGER="cat", LC_ALL="C.UTF-8")
        for page, header in zip(PAGES, ("WIRECLOAK(1)", "WIRECLOAK.JSON(5)")):
            with self.subTest(page=page):
                p = subprocess.run(["man", "--warnings", "-l", os.path.join(MAN, page)],
                                   capture_output=True, env=env, timeout=60)
                self.assertEqual((p.returncode, p.stderr.decode()), (0, ""))
                self.assertTrue(p.stdout.decode().startswith(header), p.stdout[:80])


@unittest.skipUnless(shutil.which("groff"), "groff is not installed")
class CommandPage(unittest.TestCase):
    def test_options_are_the_programs(self):
        status, _, listing = run(["-h"])
        self.assertEqual(status, 0)
        program = set(re.findall(r"^  -([a-z-]+)", listing.decode(), re.M))
        self.assertEqual(len(program), 9)
        options = section(render("wirecloak.1"), "OPTIONS")
        self.assertEqual(set(tags(options, r"--([a-z-]+)")), program)
        synopsis = " ".join(section(render("wirecloak.1"), "SYNOPSIS"))
        self.assertEqual(set(re.findall(r"--([a-z-]+)", synopsis)), program)


@unittest.skipUnless(shutil.which("groff"), "groff is not installed")
class ConfigurationPage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.text = render("wirecloak.json.5")

    def test_preprocessor_messages_are_the_programs(self):
        lines = section(self.text, "COMMENT, INCLUDE AND CONTINUED LINES")
        documented = tags(lines, r"(Invalid .* in line N of file FILE)$")
        self.assertEqual(len(documented), 5)
        # A file failing each joint test at line 3, by the message's first word.
        faulty = {
            "left": '{\n"user": "x"\n{}',
            "right": '{\n"user": "x",\n}',
            "quotatine": '{\n"user": "x"\n"group": "y"\n}',
            "comma": '{\n\n,"user": "x"}',
            "colon": '{\n\n: "x"}',
        }
        with TempDir() as d:
            for message in documented:
                word = message.split()[1]
                with self.subTest(message=message):
                    path = d.write(word + ".json", faulty[word])
                    error = message.replace(" N ", " 3 ").replace("FILE", path)
                    status, _, err = run(["--showcfg", "--mono", "--config", path])
                    self.assertEqual((status, err), (3, aborted(
                        "Failed to read configuration file: %s." % path, error)))
            included = re.search(r'"NAME (isn\'t a file)"', " ".join(lines))
            path = d.write("include-dir.json", "{\n%sub\n}")
            os.mkdir(os.path.join(d.path, "sub"))
            status, _, err = run(["--showcfg", "--mono", "--config", path])
            self.assertEqual((status, err), (3, aborted(
                "Failed to read configuration file: %s." % path,
                os.path.join(d.path, "sub") + " " + included.group(1))))

    def custom_names(self):
        lines = section(self.text, "CUSTOM TLS SETTINGS")
        joined = re.sub(r"\s+", " ", " ".join(lines))
        keys = [k for tag in tags(lines, r"(\S.*)$") for k in re.findall(r"([a-zA-Z]+): ", tag)]
        suites = tags(lines, r"([a-z0-9_-]+) \(0x[0-9A-F]{4}\)$")
        versions = re.findall(r"((?:ssl|tls)\d\.\d) \(0x03", joined)
        curves = re.findall(r"(\w+) \(\d+(?:, secp\d+r1)?\)", joined)
        errors = [l.strip() for l in lines if re.match(r"\s+(Invalid|Unknown) custom setting", l)]
        return keys, suites, versions, curves, errors

    def start(self, custom):
        """Runs one tunnel in the foreground with a TLS connect side whose
        custom text is `custom`; gives (status, stderr, tunnel name) once it
        has failed at start-up, or None once it serves (and then stops it
        with SIGTERM)."""
        port = free_port()
        with TempDir() as d:
            cfg = d.write("custom.json", (
                '{"tunnels": [{"listen": {"address": "127.0.0.1", "port": %d},\n'
                ' "connect": {"address": "127.0.0.1", "port": 1, "tls": true, "custom": "%s"}}]}'
            ) % (port, custom))
            errf = open(os.path.join(d.path, "stderr"), "w+b")

            def stderr():
                errf.seek(0)
                return errf.read()

            p = subprocess.Popen([BIN, "--foreground", "--mono", "--config", cfg],
                                 stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=errf)
            try:
                # "Start successfully." may come before the tunnel's fatal
                # message; a tunnel that serves has its listener open.
                wait_until(lambda: p.poll() is not None or
                           (b"SUCCESS: Start successfully.\n" in stderr() and listening(port)),
                           "the tunnel to serve or the process to end", timeout=20,
                           detail=lambda: "standard error: %r" % stderr())
                err = stderr()
                if p.poll() is not None:
                    return p.returncode, err, "<127.0.0.1:%d -> 127.0.0.1:1>" % port
                self.assertIn(b"SUCCESS: Start successfully.\n", err)
                os.kill(p.pid, signal.SIGTERM)
                self.assertEqual(p.wait(timeout=20), 0)
                return None
            finally:
                if p.poll() is None:
                    os.kill(p.pid, signal.SIGKILL)
                    p.wait(WAIT)
                errf.close()

    def test_custom_names_are_the_programs(self):
        keys, suites, versions, curves, _ = self.custom_names()
        self.assertEqual(sorted(k.lower() for k in keys), sorted([
            "minversion", "maxversion", "ciphersuites", "curvepreferences", "nextprotos",
            "sessionticketsdisabled", "dynamicrecordsizingdisabled"]))
        self.assertEqual((len(set(suites)), len(suites), len(versions), len(curves)), (22, 22, 5, 4))
        # Every name the page lists is accepted, in any case; the last
        # version entries leave a range the library can serve.
        entries = ["minVersion: " + v.upper() for v in versions] + ["minVersion: tls1.2"]
        entries += ["maxVersion: " + v for v in versions] + ["maxVersion: tls1.3"]
        entries.append("cipherSuites: " + ", ".join(s.upper() if i % 2 else s
                                                   for i, s in enumerate(suites)))
        entries.append("curvePreferences: " + ", ".join(c.upper() for c in curves))
        entries += ["nextProtos: h2, http/1.1", "sessionTicketsDisabled: true",
                    "dynamicRecordSizingDisabled: false"]
        self.assertIsNone(self.start("; ".join(entries)))

    def test_custom_errors_are_the_programs(self):
        *_, errors = self.custom_names()
        self.assertEqual(len(errors), 7)
        for error in errors:
            with self.subTest(error=error):
                m = re.match(r'Invalid custom setting: "(\w+): (\w+)"$', error)
                if m:
                    entry = "%s: %s" % (m.group(1), m.group(2))
                    if m.group(1) == "cipherSuites":  # the page: suites lower-cased
                        error = error.replace(m.group(2), m.group(2).lower())
                else:
                    key = re.match(r'Unknown custom setting: "(\w+)"$', error).group(1)
                    entry = key.upper() + ": x"  # the page: keys lower-cased
                outcome = self.start(entry)
                self.assertIsNotNone(outcome, entry)
                status, err, name = outcome
                self.assertEqual(status, 2)
                self.assertTrue(err.endswith(aborted(
                    "Tunnel %s connect settings is invalid." % name, error)), err)


@unittest.skipUnless(shutil.which("groff"), "groff is not installed")
class Examples(unittest.TestCase):
    def code_blocks(self):
        """The example files of the configuration page, as a reader copies them."""
        blocks, current = [], []
        for line in section(render("wirecloak.json.5"), "EXAMPLES") + [""]:
            if line.startswith(" " * 14):
                current.append(line[14:])
            elif current:
                blocks.append("\n".join(current) + "\n")
                current = []
        return blocks

    def test_page_examples_read(self):
        blocks = self.code_blocks()
        self.assertEqual(len(blocks), 2)
        with TempDir() as d:
            main = d.write("config.json", blocks[0])
            d.write("tunnels/mail.json", blocks[1])
            status, out, err = run(["--showcfg", "--mono", "--config", main])
            self.assertEqual((status, err), (0, b""))
            # The continued custom text joins into one value; the pass phrase is masked.
            self.assertIn(b'"custom": "cipherSuites: ecdhe_rsa-aes_256_gcm_sha384,'
                          b'ecdhe_rsa-aes_128_gcm_sha256"', out)
            self.assertIn(b'"passphrase": "******"', out)
            self.assertEqual(out.count(b'"listen":'), 2)

    def test_example_files_read(self):
        examples = os.path.join(os.path.dirname(__file__), "../../examples")
        for name in sorted(os.listdir(examples)):
            if name.endswith(".json"):
                with self.subTest(example=name):
                    status, _, err = run(["--showcfg", "--mono", "--config",
                                          os.path.join(examples, name)])
                    self.assertEqual((status, err), (0, b""))


if __name__ == "__main__":
    unittest.main()
