"""Installation layout, systemd units and the Debian package.

The install and the package are made from the build tree that holds the
binary under test: nothing is built, and the tree is only read (cmake
--install writes its install_manifest.txt there, nothing else). The package
is installed into a root directory of the test's own, never into the
machine's.
"""
import ctypes
import glob
import os
import re
import shutil
import signal
import socket
import subprocess
import unittest

from harness import BIN, VERSION_MONO, AccountDir, TempDir, wait_until

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "../.."))
TREE = os.path.dirname(BIN)
VERSION_OUTPUT = VERSION_MONO + b"\n\n"
UNITS = ("wirecloak.service", "wirecloak-foreground.service")


def layout(prefix_dir):
    """The files an installation puts under its prefix, relative to it."""
    files = ["bin/wirecloak", "share/man/man1/wirecloak.1", "share/man/man5/wirecloak.json.5",
             "share/doc/wirecloak/README.md", "share/bash-completion/completions/wirecloak"]
    files += ["lib/systemd/system/" + unit for unit in UNITS]
    files += ["share/doc/wirecloak/examples/" + os.path.basename(f)
              for f in glob.glob(os.path.join(ROOT, "examples/*.json"))]
    return sorted(os.path.join(prefix_dir, f) for f in files)


def laid_out(paths):
    """The paths sorted, a compressed manual page (.gz) named as layout()
    names it."""
    return sorted(re.sub(r"(/share/man/man\d/[^/]+)\.gz$", r"\1", p) for p in paths)


def package_layout(paths):
    """The packaged files under /usr as layout() names them: Debian's own
    documents of the package (copyright, changelog) come on top of an
    installation's files."""
    debian = {"/usr/share/doc/wirecloak/" + d for d in ("copyright", "changelog.gz", "changelog.Debian.gz")}
    return laid_out(p for p in paths if p not in debian)


def files_under(top):
    found = []
    for base, _, names in os.walk(top):
        found += [os.path.join(base, n) for n in names]
    return sorted(found)


def run(cmd, **kw):
    return subprocess.run(cmd, capture_output=True, timeout=300, **kw)


def require_tree(case):
    if not os.path.exists(os.path.join(TREE, "CMakeCache.txt")):
        case.skipTest("the binary under test does not lie in a CMake build tree")


class InstallTree(unittest.TestCase):
    """`cmake --install` into a fresh prefix."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = TempDir().__enter__()
        cls.prefix = os.path.join(cls.tmp.path, "prefix")
        cls.install = None
        if os.path.exists(os.path.join(TREE, "CMakeCache.txt")):
            cls.install = run(["cmake", "--install", TREE, "--prefix", cls.prefix])

    @classmethod
    def tearDownClass(cls):
        cls.tmp.__exit__(None, None, None)

    def setUp(self):
        require_tree(self)
        self.assertEqual(self.install.returncode, 0, self.install.stderr.decode())

    def test_layout_under_gnu_directories(self):
        # Nothing lands in etc/: the configuration belongs to the administrator,
        # and its template is only an example file.
        self.assertEqual(laid_out(files_under(self.prefix)), layout(self.prefix))
        self.assertTrue(os.path.exists(
            os.path.join(self.prefix, "share/doc/wirecloak/examples/config.json")))
        self.assertEqual(os.stat(os.path.join(self.prefix, "bin/wirecloak")).st_mode & 0o777, 0o755)

    def test_installed_binary_runs(self):
        p = run([os.path.join(self.prefix, "bin/wirecloak"), "--version", "--mono"])
        self.assertEqual((p.returncode, p.stdout, p.stderr), (0, VERSION_OUTPUT, b""))

    def test_units_name_the_installed_binary(self):
        for unit in UNITS:
            with open(os.path.join(ROOT, "packaging", unit)) as f:
                source = f.read()
            with open(os.path.join(self.prefix, "lib/systemd/system", unit)) as f:
                installed = f.read()
            self.assertEqual(installed, source.replace(
                "/usr/bin/wirecloak", os.path.join(self.prefix, "bin/wirecloak")))
            starts = re.findall(r"^ExecStart=(\S+)", installed, re.M)
            self.assertEqual(starts, [os.path.join(self.prefix, "bin/wirecloak")])

    def test_units_verify(self):
        if not shutil.which("systemd-analyze"):
            self.skipTest("systemd-analyze is not installed")
        # verify checks the ExecStart binary and the Documentation= pages too;
        # MANPATH points it at the pages of this installation.
        env = dict(os.environ, MANPATH=os.path.join(self.prefix, "share/man"))
        for unit in UNITS:
            with self.subTest(unit=unit):
                p = run(["systemd-analyze", "verify",
                         os.path.join(self.prefix, "lib/systemd/system", unit)], env=env)
                self.assertEqual((p.returncode, p.stderr.decode()), (0, ""))


@unittest.skipUnless(os.geteuid() == 0, "switching accounts needs root")
@unittest.skipUnless(shutil.which("setpriv"), "setpriv (util-linux) is not installed")
class ServiceCapabilities(unittest.TestCase):
    """The launcher under the process attributes that wirecloak.service asks
    systemd for (AmbientCapabilities=CAP_NET_BIND_SERVICE,
    SecureBits=no-setuid-fixup, NoNewPrivileges=yes), made here by setpriv:
    the daemon process, running as nobody, can listen on a port below 1024
    and holds that capability alone."""

    UNIT_ATTRIBUTES = ["setpriv", "--securebits", "+no_setuid_fixup", "--inh-caps",
                       "+net_bind_service", "--ambient-caps", "+net_bind_service",
                       "--no-new-privs"]

    def setUp(self):
        # The daemon process, running as nobody, starts from a copy of the
        # binary that it can reach.
        self.tmp = AccountDir().__enter__()
        self.addCleanup(self.tmp.__exit__, None, None, None)
        with open(os.path.join(ROOT, "packaging/wirecloak.service")) as f:
            unit = f.read()
        for line in ("AmbientCapabilities=CAP_NET_BIND_SERVICE", "SecureBits=no-setuid-fixup",
                     "NoNewPrivileges=yes"):
            self.assertIn("\n" + line + "\n", unit)
        # The daemon process outlives the launcher; as a subreaper this test
        # gets it as its child, to wait for it.
        PR_SET_CHILD_SUBREAPER = 36
        ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)
        self.addCleanup(ctypes.CDLL(None).prctl, PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0)

    def privileged_port(self):
        for port in range(990, 900, -1):
            with socket.socket() as s:
                try:
                    s.bind(("127.0.0.1", port))
                    return port
                except OSError:
                    continue
        self.skipTest("no free port below 1024")

    def launch(self, prefix):
        """Starts the launcher; gives (daemon PID, port, stderr file) once the
        daemon process has either opened its listener or ended."""
        port = self.privileged_port()
        cfg = self.tmp.write("service.json", (
            '{"user": "nobody", "group": "nogroup", "tunnels": [{\n'
            '"listen": {"address": "127.0.0.1", "port": %d},\n'
            '"connect": {"address": "127.0.0.1", "port": 1, "timeout": 1}}]}') % port)
        out = open(os.path.join(self.tmp.path, "stdout"), "w+b")
        err = open(os.path.join(self.tmp.path, "stderr"), "w+b")
        self.addCleanup(out.close)
        self.addCleanup(err.close)
        launcher = subprocess.run(prefix + [self.tmp.binary, "--config", cfg, "--mono", "--show-pid"],
                                  stdin=subprocess.DEVNULL, stdout=out, stderr=err, timeout=30)
        self.assertEqual(launcher.returncode, 0)
        # The reader that the launcher left behind for reloads is given to
        # this subreaper too; it ends with the daemon process.
        reader = self.reader()
        self.addCleanup(self.stop, reader)

        def printed_or_ended():
            out.seek(0)
            return re.search(rb"WireCloak PID: (\d+)\n", out.read()) or self.reaped(reader)

        def stderr():
            err.seek(0)
            return "standard error: %r" % err.read()

        m = wait_until(printed_or_ended, "the daemon process to print its ID or end", 20, stderr)
        self.assertIsInstance(m, re.Match, "the daemon process printed no process ID; " + stderr())
        pid = int(m.group(1))
        self.addCleanup(self.stop, pid)

        def listened_or_ended():
            if os.waitpid(pid, os.WNOHANG) != (0, 0):
                return "ended"
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                return "listened"
            except OSError:
                return None

        outcome = wait_until(listened_or_ended, "the daemon process to listen or end", 20, stderr)
        return pid if outcome == "listened" else None, port, err

    @staticmethod
    def reaped(reader):
        """Whether a child other than the reader (the daemon process, given to
        this subreaper) ended."""
        try:
            return os.waitpid(-1, os.WNOHANG)[0] not in (0, reader)
        except ChildProcessError:
            return False

    def reader(self):
        """The reader: a child of this subreaper in a session of its own (the
        daemon process keeps the launcher's), maybe ended already."""
        for name in os.listdir("/proc"):
            try:
                with open("/proc/%s/stat" % name) as f:
                    _, ppid, _, session = f.read().rsplit(")", 1)[1].split()[:4]
            except (OSError, ValueError):
                continue
            if int(ppid) == os.getpid() and int(session) == int(name):
                return int(name)
        self.fail("the launcher left no reader")

    def stop(self, pid):
        try:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
        except (ProcessLookupError, ChildProcessError):
            pass

    def test_daemon_listens_below_1024_with_the_unit_attributes(self):
        pid, _, _ = self.launch(self.UNIT_ATTRIBUTES)
        self.assertIsNotNone(pid, "the daemon process ended")
        with open("/proc/%d/status" % pid) as f:
            status = f.read()
        self.assertEqual(re.search(r"^Uid:\s+(\d+)", status, re.M).group(1), str(self.tmp.uid))
        self.assertEqual(int(re.search(r"^CapEff:\s+(\w+)", status, re.M).group(1), 16),
                         1 << 10)  # CAP_NET_BIND_SERVICE only
        self.assertEqual(int(re.search(r"^CapPrm:\s+(\w+)", status, re.M).group(1), 16), 1 << 10)
        os.kill(pid, signal.SIGTERM)
        self.assertEqual(os.waitpid(pid, 0)[1], 0)

    def test_daemon_cannot_listen_below_1024_without_them(self):
        pid, port, err = self.launch([])
        self.assertIsNone(pid, "the daemon process listened on port %d as nobody" % port)
        err.seek(0)
        self.assertTrue(err.read().endswith(b"ABORTED: No tunnels were activated.\n"))


def library_packages(binary):
    """The packages that own the shared libraries the binary loads."""
    packages = set()
    for line in run(["ldd", binary]).stdout.decode().splitlines():
        m = re.search(r"=> (/\S+)", line)
        if not m:
            continue
        path = os.path.realpath(m.group(1))
        owner = None
        for candidate in {m.group(1), path, re.sub(r"^/usr", "", path)}:
            p = run(["dpkg", "-S", candidate])
            if p.returncode == 0:
                owner = p.stdout.decode().split(":")[0]
                break
        if owner:
            packages.add(owner)
    return packages


def owners(paths):
    """The packages of this machine that own any of the paths."""
    found = set()
    for line in run(["dpkg-query", "-S", *paths]).stdout.decode().splitlines():
        names, sep, _ = line.partition(": /")
        if sep and not names.startswith("diversion by "):
            found |= {n.split(":")[0] for n in names.split(", ")}
    return found


class PrivateRoot:
    """A root directory of its own for dpkg (--root): packages are installed
    and removed there, never in this machine's package database or file
    tree, and the log stays there too. The database starts with this
    machine's records (status and file lists) of the packages named, so that
    dependencies on them are met there exactly as they would be here, and a
    file of theirs would clash there as here. --force-not-root lets an
    ordinary user work in it: it is that user's own directory."""

    def __init__(self, path, packages):
        self.path = path
        self.admin = os.path.join(path, "var/lib/dpkg")
        os.makedirs(os.path.join(self.admin, "info"))
        with open(os.path.join(self.admin, "status"), "wb") as f:
            f.write(run(["dpkg-query", "-s", *packages]).stdout)
        names = run(["dpkg-query", "-W", "-f=${binary:Package}\n", *packages]).stdout.decode()
        for name in names.split():
            listed = run(["dpkg-query", "-L", name]).stdout.decode().splitlines()
            with open(os.path.join(self.admin, "info", name + ".list"), "w") as f:
                f.writelines(line + "\n" for line in listed if line.startswith("/"))

    def dpkg(self, *args):
        # dpkg wants ldconfig and start-stop-daemon on its PATH.
        env = dict(os.environ, DEBIAN_FRONTEND="noninteractive",
                   PATH=os.environ.get("PATH", "/usr/bin:/bin") + ":/usr/sbin:/sbin")
        return run(["dpkg", "--root=" + self.path, "--log=" + os.path.join(self.path, "dpkg.log"),
                    "--force-not-root", *args], env=env)

    def installed(self, package):
        p = run(["dpkg-query", "--admindir=" + self.admin, "-W", "-f=${Status}", package])
        return p.returncode == 0 and b"install ok installed" in p.stdout

    def files(self):
        """Every file under the root but the database and the log."""
        return [f for f in files_under(self.path)
                if not f.startswith(self.admin + "/") and f != os.path.join(self.path, "dpkg.log")]


def dependency_names(deb):
    """Every package that the package's Pre-Depends and Depends fields name."""
    text = ",".join(run(["dpkg-deb", "-f", deb, field]).stdout.decode()
                    for field in ("Pre-Depends", "Depends"))
    return {re.split(r"[\s(:]", d.strip())[0] for d in re.split(r"[,|]", text) if d.strip()}


@unittest.skipUnless(shutil.which("dpkg") and shutil.which("dpkg-shlibdeps") and shutil.which("cpack"),
                     "dpkg, dpkg-shlibdeps (dpkg-dev) and cpack are needed")
class DebianPackage(unittest.TestCase):
    """scripts/package from this build tree; installed into a private root,
    run and removed again. The machine's own packages are left alone, a
    wirecloak package installed on it included."""

    def setUp(self):
        require_tree(self)
        self.tmp = TempDir().__enter__()
        self.addCleanup(self.tmp.__exit__, None, None, None)

    def test_package_installs_runs_and_removes(self):
        p = run([os.path.join(ROOT, "scripts/package"), "--from", TREE, "--output", self.tmp.path])
        self.assertEqual(p.returncode, 0, p.stderr.decode())
        arch = run(["dpkg", "--print-architecture"]).stdout.decode().strip()
        deb = os.path.join(self.tmp.path, "wirecloak_1.1_%s.deb" % arch)
        self.assertEqual(p.stdout.decode().split(), [deb])

        fields = {}
        for name in ("Package", "Version", "Architecture", "Depends"):
            fields[name] = run(["dpkg-deb", "-f", deb, name]).stdout.decode().strip()
        self.assertEqual((fields["Package"], fields["Version"], fields["Architecture"]),
                         ("wirecloak", "1.1", arch))
        # Computed from the binary: every library package it loads, OpenSSL's
        # among them once the program links it.
        depends = {re.split(r"[\s(]", d.strip())[0] for d in fields["Depends"].split(",")}
        self.assertLessEqual(library_packages(BIN), depends)

        root = PrivateRoot(os.path.join(self.tmp.path, "root"), dependency_names(deb))
        p = root.dpkg("-i", deb)
        self.assertEqual(p.returncode, 0, p.stderr.decode())
        self.assertTrue(root.installed("wirecloak"))
        listed = root.dpkg("-L", "wirecloak").stdout.decode().split("\n")
        files = sorted(f for f in listed if os.path.isfile(root.path + f))
        self.assertEqual(sorted(root.path + f for f in files), root.files())
        self.assertEqual(package_layout(files), layout("/usr"))
        # dpkg -i here would refuse a file that another package of this
        # machine owns.
        self.assertLessEqual(owners(files), {"wirecloak"})
        for unit in UNITS:
            with open(os.path.join(root.path, "usr/lib/systemd/system", unit)) as f:
                self.assertEqual(re.findall(r"^ExecStart=(\S+)", f.read(), re.M), ["/usr/bin/wirecloak"])

        p = run([os.path.join(root.path, "usr/bin/wirecloak"), "--version", "--mono"])
        self.assertEqual((p.returncode, p.stdout, p.stderr), (0, VERSION_OUTPUT, b""))

        p = root.dpkg("-r", "wirecloak")
        self.assertEqual(p.returncode, 0, p.stderr.decode())
        self.assertFalse(root.installed("wirecloak"))
        self.assertEqual(root.files(), [])


if __name__ == "__main__":
    unittest.main()
