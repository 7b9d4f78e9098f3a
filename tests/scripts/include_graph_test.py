#!/usr/bin/env python3
"""scripts/include-graph on small trees: a clean one passes, a cycle and a core file that
includes an application's file each fail and are named."""

import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts",
                      "include-graph")


def make_tree(root, files):
    for path, text in files.items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w", encoding="utf-8") as f:
            f.write(text)


def run(files):
    with tempfile.TemporaryDirectory() as root:
        make_tree(root, files)
        done = subprocess.run([sys.executable, SCRIPT, root], capture_output=True, text=True,
                              timeout=60)
        return done.returncode, done.stdout, done.stderr


LAYERED = {
    "QuillhavenCore/support/Text.h": "#pragma once\n#include <string>\n",
    "QuillhavenCore/model/Backend.h": '#pragma once\n#include "support/Text.h"\n',
    "QuillhavenCore/frontend/Session.cpp": '#include "model/Backend.h"\n#include "Local.h"\n',
    "QuillhavenCore/frontend/Local.h": "#pragma once\n",
    "tools/cli/main.cpp": '#include "frontend/Local.h"\n#include "Commands.h"\n',
    "tools/cli/Commands.h": "#pragma once\n",
}


class IncludeGraph(unittest.TestCase):
    def test_layered_tree_passes_and_prints_its_edges(self):
        status, out, err = run(LAYERED)
        self.assertEqual(status, 0, err)
        self.assertIn("QuillhavenCore/frontend -> QuillhavenCore/model", out)
        self.assertIn("QuillhavenCore/model -> QuillhavenCore/support", out)
        self.assertIn("tools/cli -> QuillhavenCore/frontend", out)
        self.assertIn("QuillhavenCore/support -> (nothing)", out)

    def test_faults_fail_and_are_named(self):
        cases = {
            "cycle": ({"QuillhavenCore/support/Text.h": '#include "frontend/Local.h"\n'},
                      "include cycle between QuillhavenCore/frontend, QuillhavenCore/model, "
                      "QuillhavenCore/support"),
            "core includes tools": (
                {"QuillhavenCore/model/Backend.h": '#include "cli/Commands.h"\n'},
                "the core includes an application's file: QuillhavenCore/model/Backend.h -> "
                "tools/cli/Commands.h"),
            "core includes the tray": (
                {"Quillhaven/Panel.h": "#pragma once\n",
                 "QuillhavenCore/frontend/Local.h": '#include "Quillhaven/Panel.h"\n'},
                "the core includes an application's file: QuillhavenCore/frontend/Local.h -> "
                "Quillhaven/Panel.h"),
        }
        for label, (changes, message) in cases.items():
            with self.subTest(label):
                status, _, err = run({**LAYERED, **changes})
                self.assertEqual(status, 1)
                self.assertIn(message, err)


if __name__ == "__main__":
    unittest.main()
