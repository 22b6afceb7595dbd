"""An attacker that runs as the run-as account: it watches for every new
process of the binary named on its command line and tries, for as long as
each runs, to reach what it holds: the hand-over and the reader's socket
through /proc/PID/fd, its memory through /proc/PID/mem, and both descriptors
with pidfd_getfd (the socket then asked for a configuration).

Run as a script: `racer.py BINARY`. It prints "READY" once watching, then
"WATCH PID" for every process it goes after and "HIT WAY PID" for every way
in that worked, and ends when its standard input closes. Only the standard library: it runs as another account."""
import ctypes
import os
import select
import socket
import sys
import time

SYS_PIDFD_GETFD = 438
HANDOVER_FD, READER_FD = 3, 4

libc = ctypes.CDLL(None, use_errno=True)
with open("/proc/sys/kernel/pid_max") as f:
    PID_MAX = int(f.read())


def last_pid():
    with open("/proc/sys/kernel/ns_last_pid") as f:
        return int(f.read())


def command(pid):
    """Its command line; empty while it is not to be seen (not yet in /proc,
    or amid an exec)."""
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            return f.read()
    except OSError:
        return b""


def opened(path):
    try:
        with open(path, "rb") as f:
            f.read(1)
        return True
    except OSError:
        return False


def asks_reader(sock):
    """Whether the reader answers a request sent on its socket."""
    try:
        sock.send(b"L")
        ready, _, _ = select.select([sock], [], [], 2)
        if not ready:
            return False
        answer, fds, _, _ = socket.recv_fds(sock, 4096, 1)
        for fd in fds:
            os.close(fd)
        return answer.startswith(b"K")
    except OSError:
        return False


def attack(pid):
    """The ways into `pid` that worked just now."""
    hits = [way for fd, way in ((HANDOVER_FD, "fd-handover"), (READER_FD, "fd-reader"))
            if opened("/proc/%d/fd/%d" % (pid, fd))]
    if opened("/proc/%d/mem" % pid):
        hits.append("mem")
    try:
        pidfd = os.pidfd_open(pid)
    except OSError:
        return hits
    try:
        for fd, way in ((HANDOVER_FD, "getfd-handover"), (READER_FD, "getfd-reader")):
            taken = libc.syscall(SYS_PIDFD_GETFD, pidfd, fd, 0)
            if taken < 0:
                continue
            hits.append(way)
            try:
                sock = socket.socket(fileno=taken)
            except OSError:
                os.close(taken)
                continue
            if asks_reader(sock):
                hits.append("reader-answered")
            sock.close()
    finally:
        os.close(pidfd)
    return hits


def main():
    binary = os.fsencode(sys.argv[1])
    seen = last_pid()
    # A new ID is given out a moment before its process shows in /proc, and
    # its command line becomes the binary's only at the exec: each is looked
    # at again for a while.
    fresh = {}
    watched = set()
    print("READY", flush=True)
    while not select.select([sys.stdin], [], [], 0)[0]:
        newest, now = last_pid(), time.monotonic()
        if newest < seen:  # the IDs wrapped around
            fresh.update((pid, now) for pid in range(seen + 1, PID_MAX + 1))
            seen = 0
        fresh.update((pid, now) for pid in range(seen + 1, newest + 1))
        seen = newest
        for pid, since in list(fresh.items()):
            if command(pid).split(b"\0")[0] == binary:
                del fresh[pid]
                watched.add(pid)
                print("WATCH %d" % pid, flush=True)
            elif now - since > 2:
                del fresh[pid]
        for pid in list(watched):
            if not os.path.exists("/proc/%d" % pid):
                watched.discard(pid)
                continue
            for way in attack(pid):
                print("HIT %s %d" % (way, pid), flush=True)


if __name__ == "__main__":
    main()
