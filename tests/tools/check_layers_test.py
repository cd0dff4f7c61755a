#!/usr/bin/env python3
"""tools/check-layers.py on small trees: what it must fail and what it lets pass."""
import os
import subprocess
import sys
import tempfile
import unittest

TOOL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools", "check-layers.py")


def run(files, allowances=None):
    with tempfile.TemporaryDirectory() as root:
        for path, text in files.items():
            os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
            with open(os.path.join(root, path), "w") as f:
                f.write(text)
        if allowances is not None:
            os.makedirs(os.path.join(root, "tools"), exist_ok=True)
            with open(os.path.join(root, "tools", "layer-allowances.txt"), "w") as f:
                f.write(allowances)
        done = subprocess.run([sys.executable, TOOL, root], capture_output=True, text=True)
        return done.returncode, done.stdout


# Headers every case may include.
BASE = {
    "include/dvrcore/plugin.h": "",
    "src/core/dvrcore.h": '#include "plugins/list.h"\n',
    "src/plugins/list.h": '#include "log/core_log.h"\n#include "dvrcore/plugin.h"\n',
    "src/log/core_log.h": "",
    "src/ipc/packet.h": "",
}


class CheckLayers(unittest.TestCase):
    def test_failures_name_the_file_and_line(self):
        cases = [
            ("an include up the layers",
             {"src/ipc/reader.cpp": '#include "ipc/packet.h"\n#include "plugins/list.h"\n'},
             "src/ipc/reader.cpp:2: includes src/plugins/list.h, a layer above src/ipc"),
            ("the composition root from a subsystem",
             {"src/events/dispatch.cpp": '#include "core/dvrcore.h"\n'},
             "src/events/dispatch.cpp:1: includes src/core/dvrcore.h, the composition root"),
            ("the composition root from a user, by a relative path",
             {"bench/e2e/run.h": '#include "../../src/core/dvrcore.h"\n'},
             "bench/e2e/run.h:1: includes src/core/dvrcore.h, the composition root"),
            ("users of one layer in a circle",
             {"tools/a.h": '#include "../bench/b.h"\n', "bench/b.h": '#include "../tools/a.h"\n'},
             "in a circle: bench, tools"),
            ("a folder without a layer",
             {"src/extra/thing.cpp": '#include "log/core_log.h"\n'},
             "folder src/extra has no layer"),
        ]
        for name, files, expected in cases:
            with self.subTest(name):
                code, out = run({**BASE, **files})
                self.assertEqual(code, 1, out)
                self.assertIn(expected, out)

    def test_a_clean_tree_passes_and_shows_its_arrows(self):
        code, out = run({**BASE, "src/sdk/sdk.c": '#include "dvrcore/plugin.h"\n#include <stdio.h>\n'})
        self.assertEqual(code, 0, out)
        self.assertIn("src/plugins -> src/log (1)", out)
        self.assertIn("src/sdk -> include (1)", out)

    def test_allowances_pass_and_only_shrink(self):
        up = {"src/log/sink.cpp": '#include "core/dvrcore.h"\n'}
        entry = "# known\nsrc/log/sink.cpp -> src/core/dvrcore.h\n"
        code, out = run({**BASE, **up}, entry)
        self.assertEqual(code, 0, out)
        self.assertIn("(allowed)", out)
        code, out = run(BASE, entry)  # mended, but still listed
        self.assertEqual(code, 1, out)
        self.assertIn("'src/log/sink.cpp -> src/core/dvrcore.h' no longer happens", out)


if __name__ == "__main__":
    unittest.main()
