"""Finding and reading the configuration file: --config and the default locations."""
import os
import shutil
import unittest

from harness import BIN, VERSION_MONO, TempDir, aborted, run

NO_SYSTEM_CONFIG = not os.path.exists("/etc/wirecloak/config.json")


def header_path(out):
    """The file named by the --showcfg header line."""
    first = out[len(VERSION_MONO) + 1:].split(b"\n", 1)[0]
    assert first.startswith(b"Configuration file: "), out
    return first[len(b"Configuration file: "):].decode()


class ConfigOption(unittest.TestCase):
    def test_relative_name_is_read_through_its_absolute_name(self):
        with TempDir() as d:
            d.write("sub/c.json", '{\n"user": "a"\n"group": "b"\n}\n')
            status, out, err = run(["--showcfg", "--mono", "--config", "sub/c.json"], cwd=d.path)
            absolute = os.path.join(d.path, "sub/c.json")
            self.assertEqual((status, out), (3, VERSION_MONO + b"\n\n"))
            self.assertEqual(err, aborted("Failed to read configuration file: %s." % absolute,
                                          "Invalid quotatine mark (\") in line 3 of file %s" % absolute))

    def test_missing_and_directory_configs_are_unreadable(self):
        with TempDir() as d:
            missing = os.path.join(d.path, "missing.json")
            self.assertEqual(run(["--mono", "--config=" + missing]),
                             (3, VERSION_MONO + b"\n\n",
                              aborted("Failed to read configuration file: %s." % missing,
                                      "stat %s: no such file or directory" % missing)))
            self.assertEqual(run(["--mono", "--config", d.path + "/."]),
                             (3, VERSION_MONO + b"\n\n",
                              aborted("Failed to read configuration file: %s." % d.path,
                                      "%s isn't a file" % d.path)))

    def test_listing_names_the_file_as_given(self):
        with TempDir() as d:
            d.write("c.json", "{}")
            status, out, _ = run(["--showcfg", "--mono", "--config", "./c.json"], cwd=d.path)
            self.assertEqual((status, header_path(out)), (0, "./c.json"))


@unittest.skipUnless(NO_SYSTEM_CONFIG, "a system configuration exists")
class DefaultLocations(unittest.TestCase):
    """Home directory first, then the executable's directory, then /etc."""

    def setUp(self):
        self.tmp = TempDir().__enter__()
        self.home = os.path.join(self.tmp.path, "home")
        self.bindir = os.path.join(self.tmp.path, "bin")
        os.makedirs(self.home)
        os.makedirs(self.bindir)
        self.binary = shutil.copy(BIN, os.path.join(self.bindir, "wirecloak"))

    def tearDown(self):
        self.tmp.__exit__(None, None, None)

    def showcfg(self, home=None):
        return run(["--showcfg", "--mono"], binary=self.binary,
                   env={"HOME": self.home if home is None else home}, cwd=self.tmp.path)

    def test_home_comes_before_the_executable_directory(self):
        self.tmp.write("home/wirecloak.json", "{}")
        self.tmp.write("bin/wirecloak.json", "{}")
        status, out, err = self.showcfg()
        self.assertEqual((status, err), (0, b""))
        self.assertEqual(header_path(out), os.path.join(self.home, "wirecloak.json"))

    def test_executable_directory_when_home_has_none(self):
        self.tmp.write("bin/wirecloak.json", "{}")
        status, out, err = self.showcfg()
        self.assertEqual((status, err), (0, b""))
        self.assertEqual(header_path(out), os.path.join(self.bindir, "wirecloak.json"))

    def test_home_file_with_missing_include_counts_as_missing(self):
        self.tmp.write("home/wirecloak.json", "{\n%gone.json\n}\n")
        self.tmp.write("bin/wirecloak.json", "{}")
        status, out, _ = self.showcfg()
        self.assertEqual(header_path(out), os.path.join(self.bindir, "wirecloak.json"))

    def test_broken_home_file_stops_the_search(self):
        path = self.tmp.write("home/wirecloak.json", '{"port": }')
        self.tmp.write("bin/wirecloak.json", "{}")
        status, out, err = self.showcfg()
        self.assertEqual((status, out), (3, VERSION_MONO + b"\n\n"))
        self.assertTrue(err.startswith(aborted("Failed to read configuration file: %s." % path)[:-1]), err)

    def test_home_naming_a_file_is_not_a_directory(self):
        path = self.tmp.write("home/plain", "x")
        self.tmp.write("bin/wirecloak.json", "{}")
        status, _, err = self.showcfg(home=path)
        candidate = path + "/wirecloak.json"
        self.assertEqual(status, 3)
        self.assertEqual(err, aborted("Failed to read configuration file: %s." % candidate,
                                      "stat %s: not a directory" % candidate))

    def test_nothing_found(self):
        self.assertEqual(self.showcfg(), (2, VERSION_MONO + b"\n\n",
                                          aborted("Cannot find configuration file.")))

    def test_empty_home_falls_back_to_the_account_database(self):
        self.tmp.write("bin/wirecloak.json", "{}")
        status, out, err = self.showcfg(home="")
        self.assertEqual((status, err), (0, b""))
        self.assertEqual(header_path(out), os.path.join(self.bindir, "wirecloak.json"))


if __name__ == "__main__":
    unittest.main()
