"""Command line, version line, usage screen and run-mode exclusivity."""
import os
import shutil
import unittest

from harness import BIN, VERSION_COLOUR, VERSION_MONO, TempDir, aborted, run

LISTING = (
    "  -config string\n    \tSpecify a configuration file.\n"
    "  -daemon\n    \tCreate fork process with configured user and group (internal used).\n"
    "  -foreground\n    \tRunning in the foreground, don't create fork process.\n"
    "  -help\n    \tDisplay the usage.\n"
    "  -mono\n    \tDisable to colorize the output.\n"
    "  -passphrase\n    \tWhether to display pass phrase when displaying configuration.\n"
    "  -show-pid\n    \tShow process ID.\n"
    "  -showcfg\n    \tShow current configuration.\n"
    "  -version\n    \tDisplay version information.\n").encode()


def usage_screen(exec_dir):
    def opt(name):
        return "\x1b[31m" + name + "\x1b[0m"
    name = "\x1b[0;34;1mwirecloak\x1b[0m"
    config = opt("--config") + "\x1b[38;5;28m=\x1b[0m<\x1b[35mCONFIG_FILE\x1b[0m>"
    loc = "     Specify a configuration file. By default, it uses the following files in order:\n"
    if exec_dir is None:
        loc += "      - \x1b[38;5;27mwirecloak.json\x1b[0m in the directory where the command is located\n"
    else:
        loc += ("      - \x1b[38;5;27m" + exec_dir + "/wirecloak.json\x1b[0m\n"
                "        (directory where the command is located)\n")
    loc += "      - \x1b[38;5;27m~/wirecloak.json\x1b[0m\n"
    loc += "      - \x1b[38;5;27m/etc/wirecloak/config.json\x1b[0m\n\n"
    mono, fg, pid, dm = opt("--mono"), opt("--foreground"), opt("--show-pid"), opt("--daemon")
    s = "\x1b[1mUsage:\x1b[0m\n\n"
    s += "\x1b[1m1. %s %s [%s] [%s] [%s] [%s]\n\n" % (name, config, mono, fg, pid, dm)
    s += "   Run as daemon service.\n\n"
    s += "   %s\n" % config + loc
    s += "   %s\n" % fg + "     Running in the foreground, don't create fork process.\n\n"
    s += "   %s\n" % pid + "     Display process ID.\n\n"
    s += "   %s\n" % mono + "     Disable to colorize the output.\n\n"
    s += "   %s\n" % dm + "     Create fork process with configured user and group (internal used).\n\n"
    s += "\x1b[1m2. %s %s [%s] [%s] [%s]\n\n" % (name, opt("--showcfg"), config, opt("--passphrase"), mono)
    s += "   Display current configuration.\n\n"
    s += "   %s\n" % opt("--showcfg") + "     Show current configuration.\n\n"
    s += "   %s\n" % config + loc
    s += "   %s\n" % opt("--passphrase") + "     Whether to display pass phrase when displaying configuration.\n\n"
    s += "   %s\n" % mono + "     Disable to colorize the output.\n\n"
    s += "\x1b[1m3. %s %s\n\n" % (name, opt("--help"))
    s += "   Display usage.\n\n"
    s += "   %s\n" % opt("--help") + "     Display the usage.\n\n"
    s += "\x1b[1m4. %s %s [%s]\n\n" % (name, opt("--version"), mono)
    s += "   Display version information.\n\n"
    s += "   %s\n" % opt("--version") + "      Display version information.\n\n"
    s += "   %s\n" % mono + "     Disable to colorize the output.\n\n"
    return s.encode()


class VersionAndUsage(unittest.TestCase):
    def test_version_lines(self):
        for args, line in ((["--version", "--mono"], VERSION_MONO), (["-version"], VERSION_COLOUR)):
            self.assertEqual(run(args), (0, line + b"\n\n", b""))

    def test_usage_screen_is_always_coloured(self):
        exec_dir = os.path.dirname(BIN)
        self.assertEqual(run(["--help", "--mono"]),
                         (0, VERSION_MONO + b"\n" + usage_screen(exec_dir) + b"\n", b""))
        self.assertEqual(run(["-help"]),
                         (0, VERSION_COLOUR + b"\n" + usage_screen(exec_dir) + b"\n", b""))

    def test_usage_shows_the_executable_directory_literally(self):
        with TempDir() as d:
            odd = os.path.join(d.path, "100%s %d")
            os.mkdir(odd)
            binary = shutil.copy(BIN, os.path.join(odd, "wirecloak"))
            status, out, err = run(["--help", "--mono"], binary=binary)
            self.assertEqual((status, err), (0, b""))
            self.assertEqual(out, VERSION_MONO + b"\n" + usage_screen(odd) + b"\n")

    def test_usage_without_executable_directory(self):
        # Started by a bare name that PATH cannot resolve: the generic wording.
        with TempDir() as d:
            binary = shutil.copy(BIN, os.path.join(d.path, "wirecloak"))
            import subprocess
            p = subprocess.run(["wirecloak", "--help", "--mono"], executable=binary,
                               env={"PATH": "/nonexistent", "HOME": "/nonexistent"},
                               capture_output=True, timeout=30)
            self.assertEqual((p.returncode, p.stderr), (0, b""))
            self.assertEqual(p.stdout, VERSION_MONO + b"\n" + usage_screen(None) + b"\n")


class CommandLineErrors(unittest.TestCase):
    def test_parser_errors_print_the_listing(self):
        cases = [
            (["--bogus"], "flag provided but not defined: -bogus"),
            (["---mono"], "bad flag syntax: ---mono"),
            (["--config"], "flag needs an argument: -config"),
            (["--mono=maybe"], 'invalid boolean value "maybe" for -mono: parse error'),
        ]
        for args, message in cases:
            status, out, err = run(args)
            self.assertEqual((status, out), (2, b""), args)
            self.assertEqual(err, message.encode() + b"\nUsage of " + BIN.encode() + b":\n" + LISTING)

    def test_short_help(self):
        self.assertEqual(run(["-h"]), (0, b"", b"Usage of " + BIN.encode() + b":\n" + LISTING))

    def test_run_modes_are_exclusive(self):
        message = "Option --foreground, --daemon, --showcfg, --help, and --version are mutually exclusive."
        for args in (["--help", "--version"], ["--daemon", "--foreground"], ["--showcfg", "-help=1"]):
            self.assertEqual(run(args + ["--mono"]), (1, b"\n", aborted(message)), args)
        status, out, err = run(["--help", "--version"])
        self.assertEqual((status, out), (1, b"\n"))
        self.assertEqual(err, b"\x1b[38;5;124;1mABORTED: \x1b[0;38;5;9m" + message.encode() + b"\x1b[0m\n")

    def test_words_end_the_options(self):
        # "word" stops the parsing, so --version is never seen: the launcher
        # mode runs and looks for a configuration.
        with TempDir() as d:
            status, out, err = run(["word", "--version"], env={"HOME": d.path}, cwd=d.path)
        self.assertEqual(out[:len(VERSION_COLOUR)], VERSION_COLOUR)
        self.assertNotEqual(status, 0)


class DaemonMode(unittest.TestCase):
    def test_daemon_requires_config_after_the_search(self):
        with TempDir() as d:
            d.write("wirecloak.json", '{"tunnels": []}\n')
            for extra in ([], ["--config="]):
                self.assertEqual(run(["--daemon", "--mono"] + extra, env={"HOME": d.path}),
                                 (1, b"\n\n", aborted("The --config option is required.")))

    @unittest.skipIf(os.path.exists("/etc/wirecloak/config.json"), "a system configuration exists")
    def test_daemon_without_any_configuration(self):
        with TempDir() as d:
            binary = shutil.copy(BIN, os.path.join(d.path, "wirecloak"))
            self.assertEqual(run(["--daemon", "--mono"], env={"HOME": d.path}, binary=binary),
                             (2, b"\n\n", aborted("Cannot find configuration file.")))


if __name__ == "__main__":
    unittest.main()
