#!/usr/bin/env python3
"""The format check against small trees of its own, with the project's `.clang-format`."""
import pathlib
import shutil
import subprocess
import sys
import tempfile
import unittest

PROJECT = pathlib.Path(__file__).resolve().parents[2]
SCRIPT = PROJECT / "scripts" / "check_format.py"

FORMATTED = "int add(int a, int b) { return a + b; }\n"
UNFORMATTED = "int add( int a,int b ){return a+b;}\n"


class FormatCheck(unittest.TestCase):
    def tree(self, files):
        root = pathlib.Path(self.enterContext(tempfile.TemporaryDirectory()))
        shutil.copy(PROJECT / ".clang-format", root / ".clang-format")
        for name, text in files.items():
            path = root / name
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text)
        return root

    def check(self, root):
        return subprocess.run([sys.executable, str(SCRIPT), "--root", str(root)], capture_output=True, text=True)

    def test_names_each_unformatted_file_in_every_source_folder(self):
        cases = [
            ("all formatted", {"src/a.cpp": FORMATTED, "tests/b_test.cpp": FORMATTED}, 0, []),
            ("a source", {"src/a.cpp": UNFORMATTED, "src/b.hpp": "#pragma once\n" + FORMATTED}, 1, ["src/a.cpp"]),
            ("a header and a test", {"src/x/a.hpp": UNFORMATTED, "tests/x/a_test.cpp": UNFORMATTED}, 1,
             ["src/x/a.hpp", "tests/x/a_test.cpp"]),
            ("a tool, a benchmark and a fuzz target",
             {"tools/t.cc": UNFORMATTED, "bench/b.cpp": UNFORMATTED, "fuzz/f.h": UNFORMATTED}, 1,
             ["bench/b.cpp", "fuzz/f.h", "tools/t.cc"]),
            ("lines past 120 characters",
             {"src/long.cpp": "int f() { return " + " + ".join(["1"] * 60) + "; }\n"}, 1, ["src/long.cpp"]),
            ("outside the source folders", {"build/gen.cpp": UNFORMATTED, "node_modules/m/x.h": UNFORMATTED}, 0, []),
        ]
        for name, files, code, listed in cases:
            with self.subTest(name):
                done = self.check(self.tree(files))
                self.assertEqual(done.returncode, code, done.stdout + done.stderr)
                named = sorted(line.removeprefix("not formatted: ") for line in done.stdout.splitlines()
                               if line.startswith("not formatted: "))
                self.assertEqual(named, listed)

    def test_refuses_a_tree_without_the_style_file(self):
        root = self.tree({"src/a.cpp": FORMATTED})
        (root / ".clang-format").unlink()
        done = self.check(root)
        self.assertEqual(done.returncode, 2)
        self.assertIn("no .clang-format", done.stderr)


if __name__ == "__main__":
    unittest.main()
