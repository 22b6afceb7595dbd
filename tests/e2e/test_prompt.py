"""The pass phrase prompt on real terminals, pipes and the null device.

The prompt driver (WIRECLOAK_PROMPT_DRIVER) calls GetPassword with the prompt
on standard error and prints each answer on standard output as "ok HEX" or
"err HEX ERROR". On a pseudo-terminal the driver runs in a session of its own
with the terminal as its controlling terminal, so that ^C and ^\\ typed on the
master side reach it as they would from a keyboard.
"""

import fcntl
import os
import resource
import signal
import subprocess
import termios
import time
import unittest

from harness import WAIT, drain, wait_read, wait_until

DRIVER = os.environ.get("WIRECLOAK_PROMPT_DRIVER", "")
PROMPT = "Enter k.pem pass phrase: "


def parse_answers(stdout):
    """Turns the driver's lines into (text, error) pairs; error None on success."""
    answers = []
    for line in stdout.decode().splitlines():
        status, rest = line.split(" ", 1)
        hexed, _, error = rest.partition(" ")
        text = b"" if hexed == "-" else bytes.fromhex(hexed)
        answers.append((text, error if status == "err" else None))
    return answers


def echo_on(fd):
    return bool(termios.tcgetattr(fd)[3] & termios.ECHO)


def write_all(fd, data):
    while data:
        data = data[os.write(fd, data):]


def become_terminal_session():
    """Runs in the child: the pseudo-terminal on fd 0 becomes its controlling
    terminal, and no core file is left by SIGQUIT."""
    fcntl.ioctl(0, termios.TIOCSCTTY, 0)
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


class PromptTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        if not DRIVER:
            raise AssertionError("WIRECLOAK_PROMPT_DRIVER is not set")

    def start(self, args, stdin, **kwargs):
        proc = subprocess.Popen(
            args, stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kwargs
        )

        def stop():
            if proc.poll() is None:
                os.kill(proc.pid, signal.SIGKILL)
            proc.communicate(timeout=WAIT)

        self.addCleanup(stop)
        return proc

    def open_pty(self, canonical=True):
        master, slave = os.openpty()
        self.addCleanup(os.close, master)
        self.addCleanup(os.close, slave)
        attrs = termios.tcgetattr(slave)
        self.assertTrue(attrs[3] & termios.ECHO, "a new terminal echoes")
        if not canonical:
            attrs[3] &= ~termios.ICANON
            attrs[6][termios.VMIN] = 1
            attrs[6][termios.VTIME] = 0
            termios.tcsetattr(slave, termios.TCSANOW, attrs)
        return master, slave

    def start_on_pty(self, slave, *options):
        return self.start(
            [DRIVER, *options, PROMPT],
            stdin=slave,
            start_new_session=True,
            preexec_fn=become_terminal_session,
        )

    def finish(self, proc):
        out, err = proc.communicate(timeout=WAIT)
        return parse_answers(out), err

    def test_terminal_answer_is_read_without_echo(self):
        master, slave = self.open_pty()
        proc = self.start_on_pty(slave)
        wait_until(lambda: not echo_on(slave), "echo to be switched off")
        write_all(master, b" \t my secret phrase \n")
        answers, err = self.finish(proc)

        self.assertEqual(answers, [(b"my secret phrase", None)])
        self.assertEqual(err, PROMPT.encode() + b"\n")
        self.assertTrue(echo_on(slave), "echo is on again after the prompt")
        self.assertNotIn(b"secret", drain(master), "the answer was echoed")
        # The same observation shows echo once it is on: the check above can see it.
        write_all(master, b"visible")
        wait_read(master, lambda echoed: b"visible" in echoed, "the echo of typed text")

    def test_terminal_end_of_input(self):
        eof = b"\x04"  # ^D, the end-of-file character of a new terminal
        cases = [
            ("characters before the end", b"  partial" + eof + eof, b"partial"),
            ("already at the end", eof, b""),
        ]
        for name, typed, text in cases:
            with self.subTest(name):
                master, slave = self.open_pty()
                proc = self.start_on_pty(slave)
                wait_until(lambda: not echo_on(slave), "echo to be switched off")
                write_all(master, typed)
                answers, _ = self.finish(proc)
                self.assertEqual(answers, [(text, "EOF")])
                self.assertTrue(echo_on(slave))

    def test_terminal_line_longer_than_a_buffer_comes_whole(self):
        # A canonical terminal cuts lines at its own limit (4095 bytes on
        # Linux); without line editing every byte reaches the reader.
        master, slave = self.open_pty(canonical=False)
        proc = self.start_on_pty(slave)
        wait_until(lambda: not echo_on(slave), "echo to be switched off")
        line = b"a" + bytes(range(0x21, 0x7F)) * 100 + b"z"
        self.assertGreater(len(line), 4096 * 2)
        write_all(master, line + b"\n")
        answers, _ = self.finish(proc)
        self.assertEqual(answers, [(line, None)])
        self.assertTrue(echo_on(slave))

    def test_fatal_signal_during_prompt_switches_echo_on(self):
        cases = [
            ("^C", signal.SIGINT, lambda proc, master: write_all(master, b"\x03")),
            ("^\\", signal.SIGQUIT, lambda proc, master: write_all(master, b"\x1c")),
            ("kill", signal.SIGTERM, lambda proc, master: os.kill(proc.pid, signal.SIGTERM)),
        ]
        for name, sig, send in cases:
            with self.subTest(name):
                master, slave = self.open_pty()
                proc = self.start_on_pty(slave)
                wait_until(lambda: not echo_on(slave), "echo to be switched off")
                write_all(master, b"half typed")
                send(proc, master)
                proc.wait(timeout=WAIT)
                self.assertEqual(proc.returncode, -sig, "the signal ends the process")
                self.assertTrue(echo_on(slave), "echo is on after the signal")

    def test_ignored_interrupt_stays_ignored(self):
        master, slave = self.open_pty()
        proc = self.start_on_pty(slave, "--ignore=INT")
        wait_until(lambda: not echo_on(slave), "echo to be switched off")
        write_all(master, b"\x03")
        # A handler would run within moments of the ^C; echo must stay off.
        # An ignored signal leaves no trace to wait for: only watching for a
        # while shows that nothing answers it.
        deadline = time.monotonic() + 0.3
        while time.monotonic() < deadline:
            self.assertFalse(echo_on(slave), "the ignored ^C switched echo on")
            time.sleep(0.01)
        write_all(master, b"answer\n")
        answers, _ = self.finish(proc)
        self.assertEqual(proc.returncode, 0)
        self.assertEqual(answers, [(b"answer", None)])
        self.assertTrue(echo_on(slave))

    def test_failed_wait_does_not_leave_echo_off(self):
        # With SIGCHLD ignored the system reaps `stty` itself and the wait
        # fails; `stty -echo` has run all the same.
        master, slave = self.open_pty()
        proc = self.start_on_pty(slave, "--ignore=CHLD")
        answers, err = self.finish(proc)
        self.assertEqual(answers, [(b"", "wait: no child processes")])
        self.assertEqual(err, PROMPT.encode() + b"\n")
        self.assertTrue(echo_on(slave))

    def test_pipe_lines_are_read_one_per_call(self):
        read_end, write_end = os.pipe()
        write_all(write_end, b"one\n  two words \t\nthree")
        os.close(write_end)
        proc = self.start([DRIVER, "--calls=4", PROMPT], stdin=read_end)
        os.close(read_end)
        answers, err = self.finish(proc)
        self.assertEqual(
            answers, [(b"one", None), (b"two words", None), (b"three", "EOF"), (b"", "EOF")]
        )
        # Only prompts and line ends: no `stty` ran to complain about a pipe.
        self.assertEqual(err, (PROMPT + "\n").encode() * 4)

    def test_null_device_runs_stty_and_meets_end_of_input(self):
        with open(os.devnull, "rb") as null:
            proc = self.start([DRIVER, PROMPT], stdin=null)
            answers, err = self.finish(proc)
        self.assertEqual(answers, [(b"", "EOF")])
        self.assertTrue(err.startswith(PROMPT.encode()), err)
        self.assertTrue(err.endswith(b"\n"), err)
        complaints = err[len(PROMPT) : -1].decode().splitlines()
        self.assertEqual(len(complaints), 2, err)
        self.assertTrue(all(line.startswith("stty") for line in complaints), err)

    def test_missing_stty(self):
        # /bin/stty vanishes in a private mount namespace (an empty /usr/bin).
        hide = ["unshare", "-m", "--propagation", "private"]
        probe = subprocess.run(
            hide + ["true"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=WAIT
        )
        if probe.returncode != 0:
            self.skipTest("cannot make a private mount namespace here")
        master, slave = self.open_pty()
        write_all(master, b"typed ahead\n")
        script = 'mount -t tmpfs none /usr/bin && test ! -e /bin/stty && exec "$0" "$@"'
        proc = self.start(hide + ["sh", "-c", script, DRIVER, PROMPT], stdin=slave)
        answers, err = self.finish(proc)
        self.assertEqual(answers, [(b"", "fork/exec /bin/stty: no such file or directory")])
        self.assertEqual(err, PROMPT.encode() + b"\n")
        self.assertTrue(echo_on(slave), "echo is untouched")
        self.assertEqual(drain(slave), b"typed ahead\n", "nothing is read")


if __name__ == "__main__":
    unittest.main()
