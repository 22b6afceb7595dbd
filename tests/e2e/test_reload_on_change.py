"""Reloading on change (`reload-on-change`): a certificate renamed into
place, a symbolic link swapped to a new directory (as Kubernetes updates a
mounted secret), an edited included file and a renewed CRL each reload by
themselves, a
burst of changes makes one reload, a broken file leaves the running
configuration serving, and on the launcher road the reader, which alone may
read root's files, watches them for the daemon process."""
import json
import os
import shutil
import unittest

from certs import make_crl
from harness import WAIT, AccountDir, free_port, listening, wait_until
from test_reload import FAILED, RELOADED, ROOT, Material, ReloadCase, Running

# How soon a change must be served: the second in which a burst settles, and
# the reload itself.
SERVED_WITHIN = 4


class Secret:
    """A Kubernetes-style mounted secret in `d`: server.crt and server.key
    are links into ..data, itself a link to the directory of the current
    version, swapped by renaming a new link over it."""

    def __init__(self, d, material):
        self.dir, self.material, self.version = d, material, 0
        os.mkdir(d)
        for name in ("server.crt", "server.key"):
            os.symlink(os.path.join("..data", name), os.path.join(d, name))

    def publish(self, gen):
        self.version += 1
        version = os.path.join(self.dir, "..v%d" % self.version)
        os.mkdir(version)
        for source, target in (("g%d.crt" % gen, "server.crt"), ("g%d.key" % gen, "server.key")):
            shutil.copyfile(self.material.path(source), os.path.join(version, target))
        os.symlink(os.path.basename(version), os.path.join(self.dir, "..data_tmp"))
        os.rename(os.path.join(self.dir, "..data_tmp"), os.path.join(self.dir, "..data"))


class ReloadOnChange(ReloadCase):
    def test_foreground(self):
        self.changes_reload(self.tmp.path, "foreground")

    @unittest.skipUnless(ROOT, "the launcher road needs root to switch accounts")
    def test_launcher_road(self):
        with AccountDir() as account:
            # Root's alone: the daemon process, as nobody, cannot even list it.
            d = os.path.join(account.path, "root-only")
            os.mkdir(d, 0o700)
            self.changes_reload(d, "launcher", binary=account.binary, user="nobody", group="nogroup")

    def write_tunnels(self, d, port, backend, cert_dir):
        """The included file, written in place."""
        listen = {"address": "127.0.0.1", "port": port, "client-auth": "request", "ca": ["ca.crt"],
                  "crl": ["ca.crl"],
                  "certs": [{"cert": os.path.join(cert_dir, "server.crt"),
                             "key": os.path.join(cert_dir, "server.key")}]}
        with open(os.path.join(d, "tunnels.inc"), "w") as f:
            f.write('"tunnels": [{"listen": %s,\n "connect": {"address": "127.0.0.1", "port": %d, "timeout": 5}}]\n'
                    % (json.dumps(listen), backend.port))

    def changes_reload(self, d, road, binary=None, **top):
        material = Material(d, key_mode=0o600)
        material.install("g0.crt")
        for name in ("first", "renewed"):
            make_crl(d, name)
        os.rename(material.path("first.crl"), material.path("ca.crl"))
        backend = self.backend()
        port = free_port()
        self.write_tunnels(d, port, backend, d)
        path = os.path.join(d, "wirecloak.json")
        with open(path, "w") as f:
            f.write('{"reload-on-change": true,\n%s%%tunnels.inc\n}\n'
                    % "".join('"%s": "%s",\n' % kv for kv in top.items()))
        svc = Running(self, path, road=road, **({"binary": binary} if binary else {}))
        if road == "launcher":
            self.assertEqual(svc.proc.wait(WAIT), 0)
        wait_until(lambda: listening(port), "the listener")
        reloads = 0

        def served(gen, what):
            wait_until(lambda: material.served(port) == gen, "generation %d after %s" % (gen, what),
                       timeout=SERVED_WITHIN, detail=lambda: "standard error: %r" % svc.stderr())

        # certbot: a new certificate and key written beside and renamed into
        # place, both within a second: one reload.
        material.install("g1.crt")
        served(1, "renames into place")
        reloads += 1
        # An edit of the included file names a directory not watched before.
        secret = Secret(os.path.join(d, "secret"), material)
        secret.publish(2)
        self.write_tunnels(d, port, backend, secret.dir)
        served(2, "an edit of the included file")
        reloads += 1
        # The link swap, twice, each served.
        for gen in (3, 4):
            secret.publish(gen)
            served(gen, "a swap of ..data")
            reloads += 1
        # A burst of changes within a second.
        for gen in (5, 6, 7):
            secret.publish(gen)
        served(7, "a burst of swaps")
        reloads += 1
        # A renewed CRL.
        os.rename(material.path("renewed.crl"), material.path("ca.crl"))
        reloads += 1
        svc.wait_stderr(RELOADED, reloads, timeout=SERVED_WITHIN)
        # A broken include: reported, and the running configuration stays.
        with open(os.path.join(d, "tunnels.inc"), "w") as f:
            f.write('"tunnels": [{"listen": \n')
        svc.wait_stderr(FAILED)
        self.assertEqual(material.served(port), 7)
        # Mended, the next change is taken up again.
        self.write_tunnels(d, port, backend, secret.dir)
        svc.wait_stderr(RELOADED, reloads + 1)
        self.assertEqual(svc.stderr().count(RELOADED), reloads + 1, svc.stderr())
        self.assertEqual(svc.stderr().count(FAILED), 1, svc.stderr())
        self.assertEqual(material.served(port), 7)
        self.assertEqual(svc.stop(), 0)


if __name__ == "__main__":
    unittest.main()
