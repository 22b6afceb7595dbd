"""The include graph check finds every kind of wrong road in small trees."""
import os
import tempfile
import unittest

from include_graph import check

# A tree whose includes run one way, from main.cpp down to common/.
GOOD = {
    "main.cpp": ["cli/options.hpp", "config/load.hpp", "daemon/daemon.hpp"],
    "daemon/daemon.hpp": ["daemon/reload.hpp"],
    "daemon/reload.hpp": ["tunnel/tunnel.hpp", "event/loop.hpp"],
    "event/loop.hpp": ["platform/system.hpp"],
    "cli/options.hpp": ["console/reporter.hpp"],
    "config/load.hpp": ["config/model.hpp", "tls/keypair.hpp", "term/password.hpp"],
    "config/model.hpp": ["common/error.hpp"],
    "tls/keypair.hpp": ["config/model.hpp", "console/reporter.hpp"],
    "tunnel/tunnel.hpp": ["tls/keypair.hpp", "event/loop.hpp"],
    "tunnel/tunnel.cpp": ["tunnel/tunnel.hpp", "tunnel/relay.hpp"],
    "tunnel/relay.hpp": ["event/loop.hpp"],
    "term/password.hpp": ["common/error.hpp"],
    "console/reporter.hpp": ["common/error.hpp"],
    "platform/system.hpp": ["common/error.hpp"],
    "common/error.hpp": [],
    # Resolved against its own folder, not the include root.
    "common/text.cpp": ["error.hpp"],
}


def make_tree(root, files):
    for path, includes in files.items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w") as f:
            f.write("#pragma once\n#include <string>\n")
            f.write("".join('#include "%s"\n' % name for name in includes))


class IncludeGraph(unittest.TestCase):
    def problems(self, changes):
        files = dict(GOOD)
        files.update(changes)
        with tempfile.TemporaryDirectory() as root:
            make_tree(root, files)
            return check(root)[0]

    def test_a_one_way_tree_passes(self):
        self.assertEqual(self.problems({}), [])

    def test_each_wrong_road_is_named(self):
        cases = [
            ("up", {"common/error.hpp": ["console/reporter.hpp"]},
             ["the units common, console include each other in a cycle",
              "common/error.hpp (common, layer 1) includes console/reporter.hpp (console, layer 3):"
              " the road runs up"]),
            ("sideways", {"term/password.hpp": ["console/reporter.hpp"]},
             ["term/password.hpp (term, layer 3) includes console/reporter.hpp (console, layer 3):"
              " the road runs sideways"]),
            ("options below main", {"tunnel/tunnel.hpp": ["cli/options.hpp"]},
             ["tunnel/tunnel.hpp (tunnel, layer 7) includes cli/options.hpp (cli, layer 8):"
              " the road runs up"]),
            ("records on loading", {"config/model.hpp": ["config/load.hpp"]},
             ["the units config-loading, config-records, tls include each other in a cycle",
              "config/model.hpp (config-records, layer 4) includes config/load.hpp"
              " (config-loading, layer 6): the road runs up"]),
            ("a folder in no layer", {"extra/thing.hpp": []},
             ["extra/thing.hpp lies in extra, which no layer names"]),
            ("a file in no folder", {"stray.cpp": []},
             ["stray.cpp lies in src/ itself, which no layer names"]),
            ("an include of nothing", {"cli/options.hpp": ["cli/gone.hpp"]},
             ['cli/options.hpp includes "cli/gone.hpp", which names no file under src/']),
        ]
        for name, changes, expected in cases:
            with self.subTest(name):
                self.assertEqual(self.problems(changes), expected)


if __name__ == "__main__":
    unittest.main()
