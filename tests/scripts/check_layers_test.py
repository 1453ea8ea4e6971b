#!/usr/bin/env python3
"""The layer check against small trees of its own: a table, a few folders, their CMake files."""
import pathlib
import subprocess
import sys
import tempfile
import textwrap
import unittest

SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "check_layers.py"

TABLE = """\
| layer | folder | library | what it holds | may include | status |
| --- | --- | --- | --- | --- | --- |
| top | `src/app/` | `lib_app` | the application | `low/sub` `low` | built |
| low | `src/low/sub/` | `lib_sub` | a library inside another's folder | `low` | built |
| low | `src/low/` | `lib_low` | the lowest | — | built |
"""


class LayerCheck(unittest.TestCase):
    def tree(self, files):
        root = pathlib.Path(self.enterContext(tempfile.TemporaryDirectory()))
        base = {
            "docs/architecture.md": "# Layers\n\n" + TABLE,
            "src/app/CMakeLists.txt": "vostrel_library(lib_app SOURCES a.cpp LIBS lib_sub lib_low Threads::Threads)\n",
            "src/app/a.cpp": '#include "app/a.hpp"\n#include "low/sub/s.hpp"\n#include "low/l.hpp"\n#include <vector>\n',
            "src/app/a.hpp": "#pragma once\n",
            "src/low/CMakeLists.txt": "vostrel_library(lib_low SOURCES l.cpp)\nadd_subdirectory(sub)\n",
            "src/low/l.hpp": "#pragma once\n",
            "src/low/l.cpp": '#include "low/l.hpp"\n',
            "src/low/sub/CMakeLists.txt": "# lib_app is named in a comment only\nvostrel_library(lib_sub SOURCES s.cpp LIBS lib_low)\n",
            "src/low/sub/s.hpp": '#pragma once\n#include "low/l.hpp"\n',
        }
        base.update(files)
        for name, text in base.items():
            if text is None:
                continue
            path = root / name
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text, encoding="utf-8")
        return root

    def check(self, root, *extra):
        done = subprocess.run([sys.executable, str(SCRIPT), "--root", str(root), *extra],
                              capture_output=True, text=True, timeout=60)
        return done.returncode, done.stdout + done.stderr

    def test_a_tree_that_keeps_the_order_passes(self):
        code, out = self.check(self.tree({}))
        self.assertEqual((code, out), (0, ""))

    def test_faults_are_reported_with_file_and_line(self):
        cases = [
            ("upward include", {"src/low/l.cpp": '#include "low/l.hpp"\n\n#include "app/a.hpp"\n'},
             ["src/low/l.cpp:3: low may not include app"]),
            ("inner library reaching up", {"src/low/sub/s.hpp": '#pragma once\n#include "app/a.hpp"\n#include "low/l.hpp"\n'},
             ["src/low/sub/s.hpp:2: low/sub may not include app",
              "src/low/sub/CMakeLists.txt:1: lib_sub includes from lib_app without declaring it"]),
            ("include with spaces after the hash", {"src/low/l.cpp": '#  include "app/a.hpp"\n'},
             ["src/low/l.cpp:1: low may not include app"]),
            ("upward include in angle brackets", {"src/low/l.cpp": '#include <vector>\n#include <app/a.hpp>\n'},
             ["src/low/l.cpp:2: low may not include app"]),
            ("upward include by a relative path", {"src/low/l.cpp": '#include "../app/a.hpp"\n'},
             ["src/low/l.cpp:1: low may not include app"]),
            ("inner library reaching up by a relative path",
             {"src/low/sub/s.hpp": '#pragma once\n#include "../l.hpp"\n#include "./../../app/a.hpp"\n'},
             ["src/low/sub/s.hpp:3: low/sub may not include app"]),
            ("outer library reaching into an inner one from beside it", {"src/low/l.cpp": '#include "./sub/s.hpp"\n'},
             ["src/low/l.cpp:1: low may not include low/sub"]),
            ("generated header of another folder", {"src/low/l.cpp": '#include "app/generated.hpp"\n'},
             ["src/low/l.cpp:1: low may not include app"]),
            ("folder missing from the table", {"src/extra/x.cpp": '#include "low/l.hpp"\n'},
             ["src/extra/x.cpp:1: extra is not in the layer table"]),
            ("library used but not declared",
             {"src/app/CMakeLists.txt": "vostrel_library(lib_app SOURCES a.cpp LIBS lib_sub)\n"},
             ["src/app/CMakeLists.txt:1: lib_app includes from lib_low without declaring it"]),
            ("library declared but not used",
             {"src/app/a.cpp": '#include "low/sub/s.hpp"\n'},
             ["src/app/CMakeLists.txt:1: lib_app declares lib_low but includes nothing of it"]),
            ("library linked later but not used",
             {"src/low/sub/CMakeLists.txt": "vostrel_library(lib_sub SOURCES s.cpp LIBS lib_low)\n"
                                            "target_link_libraries(lib_sub PUBLIC lib_app)\n"},
             ["lib_sub declares lib_app but includes nothing of it"]),
        ]
        for name, files, wanted in cases:
            with self.subTest(name):
                root = self.tree(files)
                code, out = self.check(root)
                self.assertEqual(code, 1, out)
                for line in wanted:
                    self.assertIn(line, out.replace(str(root) + "/", ""))

    def test_edges_lists_every_edge_with_its_count(self):
        code, out = self.check(self.tree({}), "--edges")
        self.assertEqual(code, 0)
        self.assertEqual(out.splitlines(), ["app -> low  (1)", "app -> low/sub  (1)", "low/sub -> low  (1)"])

    def test_every_spelling_is_judged_by_the_file_it_names(self):
        root = self.tree({
            "outside.hpp": "#pragma once\n",
            "src/app/a.cpp": ('#include "./a.hpp"\n#include <low/sub/s.hpp>\n#include "../low/l.hpp"\n'
                              '#include <vector>\n#include <nlohmann/json.hpp>\n#include <app/not_ours.hpp>\n'
                              '#include <low/not_ours.hpp>\n#include "../../outside.hpp"\n'),
            # Found beside the including file first, as the compiler does: no edge to src/low/.
            "src/app/low/l.hpp": "#pragma once\n",
            "src/app/b.cpp": '#include "low/l.hpp"\n',
            "src/low/sub/s.hpp": '#pragma once\n#include "../l.hpp"\n',
        })
        self.assertEqual(self.check(root), (0, ""))
        code, out = self.check(root, "--edges")
        self.assertEqual(code, 0)
        self.assertEqual(out.splitlines(), ["app -> low  (1)", "app -> low/sub  (1)", "low/sub -> low  (1)"])

    def test_a_folder_without_a_row_belongs_to_the_row_that_holds_it(self):
        room = {
            "src/app/room/r.hpp": '#pragma once\n#include "low/l.hpp"\n',
            "src/app/room/r.cpp": '#include "app/room/r.hpp"\n#include "../a.hpp"\n',
            "src/app/a.cpp": ('#include "app/a.hpp"\n#include "app/room/r.hpp"\n#include "low/sub/s.hpp"\n'
                              '#include "low/l.hpp"\n'),
        }
        root = self.tree(room)
        self.assertEqual(self.check(root), (0, ""))
        code, out = self.check(root, "--edges")
        self.assertEqual(out.splitlines(), ["app -> low  (2)", "app -> low/sub  (1)", "low/sub -> low  (1)"])
        code, out = self.check(self.tree({**room, "src/low/l.cpp": '#include "app/room/r.hpp"\n'}))
        self.assertEqual(code, 1, out)
        self.assertIn("src/low/l.cpp:1: low may not include app", out)

    def test_a_document_without_the_table_fails(self):
        code, out = self.check(self.tree({"docs/architecture.md": "# Layers\n\nnone yet\n"}))
        self.assertEqual(code, 1)
        self.assertIn("no layer table found", out)


if __name__ == "__main__":
    unittest.main()
