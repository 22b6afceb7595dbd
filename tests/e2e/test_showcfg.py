"""--showcfg: the header line and the listing, plain and coloured, with pass phrases masked."""
import os
import unittest

from harness import VERSION_COLOUR, VERSION_MONO, AccountDir, TempDir, aborted, run

CONFIG = r'''// a comment the listing never shows
{
  "user": "nobody",
  "tunnels": [
    {
      "listen": {"address": "127.0.0.1", "port": 8443,
                 "certs": [{"cert": "a<b>&c.pem", "key": "k.pem", "passphrase": "secret12",
                            "key_pem": "never listed"}]},
      "connect": {"address": "127.0.0.1", "port": 80,
                  "certs": [{"cert": "c.pem", "key": "c.key", "passphrase": "   "}],
                  "custom": "line1\nline2"}
    }
  ]
}
'''

LISTING = '''{
    "user": "nobody",
    "group": "",
    "tunnels": [
        {
            "listen": {
                "address": "127.0.0.1",
                "port": 8443,
                "certs": [
                    {
                        "cert": "a<b>&c.pem",
                        "key": "k.pem",
                        "passphrase": "%s"
                    }
                ],
                "client-auth": "",
                "client-verify": "",
                "ca": [],
                "custom": ""
            },
            "connect": {
                "address": "127.0.0.1",
                "port": 80,
                "timeout": 0,
                "tls": false,
                "server-name": "",
                "certs": [
                    {
                        "cert": "c.pem",
                        "key": "c.key",
                        "passphrase": "   "
                    }
                ],
                "server-verify": "",
                "ca": [],
                "custom": "line1
                           line2"
            }
        }
    ]
}
'''

def showcfg(path, *extra, binary=None):
    return run(["--showcfg", "--config", path] + list(extra), binary=binary)


class Listing(unittest.TestCase):
    def test_plain_listing_masks_pass_phrases(self):
        with TempDir() as d:
            path = d.write("c.json", CONFIG)
            expected = ("Configuration file: %s\n" % path + LISTING % "********").encode()
            self.assertEqual(showcfg(path, "--mono"), (0, VERSION_MONO + b"\n" + expected + b"\n", b""))

    def test_colour_listing(self):
        with TempDir() as d:
            path = d.write("c.json", '{"user": "a<b", "tunnels": null}')
            e = "\x1b["
            expected = (
                e + "1;1mConfiguration file: " + e + "0m" + e + "38;5;19m" + path + e + "0m\n" +
                e + "35;1m{" + e + "0m\n" +
                e + '34m    "user"' + e + "31;1m: " + e + "0m" + e + '38;5;33m"a<b"' + e + "0m" +
                e + "31;1m," + e + "0m\n" +
                e + '34m    "group"' + e + "31;1m: " + e + "0m" + e + '38;5;33m""' + e + "0m" +
                e + "31;1m," + e + "0m\n" +
                e + '34m    "tunnels"' + e + "31;1m: " + e + "0m" + e + "38;5;209mnull" + e + "0m" +
                e + "31;1m" + e + "0m\n" +
                e + "35;1m}" + e + "0m\n" + "\n").encode()
            self.assertEqual(showcfg(path), (0, VERSION_COLOUR + b"\n" + expected + b"\n", b""))

    def test_extension_keys_listed_only_where_set(self):
        with TempDir() as d:
            config = CONFIG.replace('"custom": "line1\\nline2"}',
                                    '"custom": "line1\\nline2", "PROXY-protocol": "V1"},\n'
                                    '      "idle-timeout": 30')
            self.assertNotEqual(config, CONFIG)
            path = d.write("c.json", config)
            old_end = '                           line2"\n            }\n'
            new_end = ('                           line2",\n                "proxy-protocol": "v1"\n'
                       '            },\n            "idle-timeout": 30\n')
            self.assertIn(old_end, LISTING)
            listing = LISTING.replace(old_end, new_end)
            expected = ("Configuration file: %s\n" % path + listing % "********").encode()
            self.assertEqual(showcfg(path, "--mono"), (0, VERSION_MONO + b"\n" + expected + b"\n", b""))

    def test_status_endpoint_listed_as_written(self):
        with TempDir() as d:
            for status, members in (('{"ADDRESS": "::1", "port": 9180}',
                                     '        "address": "::1",\n        "port": 9180\n'),
                                    ('{"Path": "/run/wirecloak/status.sock"}',
                                     '        "path": "/run/wirecloak/status.sock"\n')):
                with self.subTest(status=status):
                    path = d.write("c.json", '{"Status": %s}' % status)
                    expected = ("Configuration file: %s\n{\n    \"user\": \"\",\n    \"group\": \"\",\n"
                                "    \"tunnels\": null,\n    \"status\": {\n%s    }\n}\n\n"
                                % (path, members)).encode()
                    self.assertEqual(showcfg(path, "--mono"), (0, VERSION_MONO + b"\n" + expected, b""))

    def test_long_strings_wrap_at_width_120(self):
        with TempDir() as d:
            value = "".join(chr(ord("a") + i % 26) for i in range(250))
            path = d.write("c.json", '{"user": "%s"}' % value)
            status, out, _ = showcfg(path, "--mono")
            # "    \"user\": " puts the value at column 12 (quote included in the chunks).
            quoted = '"' + value + '"'
            expected = (quoted[:106] + " \n" + " " * 13 + quoted[106:211] + " \n" + " " * 13 +
                        quoted[211:] + ",\n")
            self.assertEqual(status, 0)
            self.assertIn(('    "user": ' + expected).encode(), out)

    def test_unreadable_configurations(self):
        with TempDir() as d:
            bad_json = d.write("bad.json", '{"user": 5}')
            bad_joint = d.write("joint.json", '{\n"user": ""\n"group": ""\n}')
            # The configuration is read (and refused) before the listing reads it again.
            for path in (bad_json, bad_joint):
                message = "Failed to read configuration file: %s."
                status, out, err = showcfg(path, "--mono")
                self.assertEqual((status, out), (3, VERSION_MONO + b"\n\n"), path)
                self.assertTrue(err.startswith(b"ABORTED: " + (message % path).encode() + b"\n         Error: "), err)


class PassPhrases(unittest.TestCase):
    @unittest.skipUnless(os.geteuid() == 0, "needs root")
    def test_root_sees_pass_phrases(self):
        with TempDir() as d:
            path = d.write("c.json", CONFIG)
            status, out, err = showcfg(path, "--mono", "--passphrase")
        self.assertEqual((status, err), (0, b""))
        self.assertIn(((LISTING % "secret12").encode()), out)

    def test_other_users_are_refused_only_for_non_blank_pass_phrases(self):
        with AccountDir() as d:
            listing = ["--showcfg", "--passphrase", "--mono", "--config"]
            path = d.write("c.json", CONFIG)
            self.assertEqual(run(listing + [path], binary=d.binary, preexec=d.become),
                             (3, VERSION_MONO + b"\n\n",
                              aborted("Displaying pass phrases requires running as root.")))
            blank = d.write("blank.json", CONFIG.replace("secret12", r" \t "))
            status, out, err = run(listing + [blank], binary=d.binary, preexec=d.become)
        self.assertEqual((status, err), (0, b""))
        self.assertIn(b'"passphrase": " \\t "', out)


if __name__ == "__main__":
    unittest.main()
