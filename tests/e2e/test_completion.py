"""bash completion of packaging/wirecloak.bash-completion."""
import os
import pty
import shutil
import signal
import subprocess
import unittest

from harness import TempDir, wait_read

SCRIPT = os.path.abspath(os.path.join(os.path.dirname(__file__),
                                      "../../packaging/wirecloak.bash-completion"))
ALL = ["--config", "--daemon", "--foreground", "--help", "--mono", "--passphrase", "--show-pid",
       "--showcfg", "--version"]


def complete(words, cwd):
    """COMPREPLY of the completion function for the command line `words`,
    the last word being the one completed, as bash splits a line (with "="
    among the word breaks, its default)."""
    script = ('source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _wirecloak; '
              'printf "%s\\n" "${COMPREPLY[@]}"')
    p = subprocess.run(["bash", "--norc", "--noprofile", "-c", script, "bash", SCRIPT] + words,
                       capture_output=True, cwd=cwd, timeout=30)
    assert p.returncode == 0 and p.stderr == b"", p.stderr
    return sorted(line for line in p.stdout.decode().split("\n") if line)


@unittest.skipUnless(shutil.which("bash"), "bash is not installed")
class Completion(unittest.TestCase):
    def test_registered_for_the_command(self):
        p = subprocess.run(["bash", "--norc", "--noprofile", "-c",
                            'source "$1" && complete -p wirecloak', "bash", SCRIPT],
                           capture_output=True, timeout=30)
        self.assertEqual((p.returncode, p.stdout, p.stderr),
                         (0, b"complete -F _wirecloak wirecloak\n", b""))

    def test_results(self):
        with TempDir() as d:
            d.write("a.json", "{}")
            d.write("b.json", "{}")
            d.write("sub/c.json", "{}")
            a, b, sub = (os.path.join(d.path, n) for n in ("a.json", "b.json", "sub"))
            cases = [
                (["wirecloak", ""], ALL),
                (["wirecloak", "--s"], ["--show-pid", "--showcfg"]),
                (["wirecloak", "-"], ALL),
                # Options on the line are not offered again, nor a second run mode.
                (["wirecloak", "--mono", "--showcfg", ""], ["--config", "--passphrase", "--show-pid"]),
                (["wirecloak", "-daemon", "--"], ["--config", "--mono", "--passphrase", "--show-pid"]),
                (["wirecloak", "--mono", "=", "false", "--m"], []),
                (["wirecloak", "--config", a, "--c"], []),
                # File names after --config, --config= and -config=.
                (["wirecloak", "--config", d.path + "/"], [a, b, sub]),
                (["wirecloak", "--config", d.path + "/a"], [a]),
                (["wirecloak", "--config", "=", d.path + "/b"], [b]),
                (["wirecloak", "-config", "=", d.path + "/s"], [sub]),
                (["wirecloak", "--config", "="], ["a.json", "b.json", "sub"]),
                (["wirecloak", "--mono", "--config", ""], ["a.json", "b.json", "sub"]),
                # Without "=" among the word breaks the whole word arrives.
                (["wirecloak", "--config=" + d.path + "/a"], ["--config=" + a]),
                # Nothing after the end of the options.
                (["wirecloak", "--", ""], []),
                (["wirecloak", "run", ""], []),
                (["wirecloak", "--config", a, "word", "--"], []),
            ]
            for words, expected in cases:
                with self.subTest(words=words):
                    self.assertEqual(complete(words, d.path), sorted(expected))

    def test_interactive_tab(self):
        # The line as readline completes it in an interactive shell on a
        # pseudo-terminal: "--config=" followed by the only matching file.
        with TempDir() as d:
            target = d.write("only-one.json", "{}")
            pid, fd = pty.fork()
            if pid == 0:
                os.chdir(d.path)
                os.execvpe("bash", ["bash", "--norc", "--noprofile", "-i"],
                           {"PATH": os.environ["PATH"], "PS1": "$ ", "INPUTRC": "/dev/null",
                            "TERM": "dumb", "HOME": d.path})
            try:
                line = "source %s; wirecloak() { :; }\n" % SCRIPT
                os.write(fd, line.encode())
                os.write(fd, ("wirecloak --mono --config=%s/only\t" % d.path).encode())
                # Turn the completed line into a command that prints it.
                os.write(fd, b"\x01echo DONE:\x05:END\n")
                def printed(out):
                    return [l for l in out.split(b"\r\n") if l.startswith(b"DONE:") and l.endswith(b":END")]

                out = wait_read(fd, printed, "the completed line", timeout=20)
                self.assertIn(("DONE:wirecloak --mono --config=%s :END" % target).encode(), printed(out))
            finally:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
                os.close(fd)


if __name__ == "__main__":
    unittest.main()
