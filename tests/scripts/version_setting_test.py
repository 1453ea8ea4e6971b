#!/usr/bin/env python3
"""The version setting's check (cmake/version.cmake) run by CMake itself on texts a build may be
given: every semantic version passes with its MAJOR.MINOR.PATCH, anything else stops the configure."""
import pathlib
import subprocess
import tempfile
import unittest

HELPER = pathlib.Path(__file__).resolve().parents[2] / "cmake" / "version.cmake"


def check(text):
    with tempfile.TemporaryDirectory() as tmp:
        script = pathlib.Path(tmp) / "check.cmake"
        script.write_text(f'include("{HELPER}")\nvostrel_check_version("${{V}}" core)\nmessage(STATUS "core=${{core}}")\n')
        run = subprocess.run(["cmake", f"-DV={text}", "-P", str(script)], capture_output=True, text=True)
        return run.returncode, run.stdout + run.stderr


class VersionSetting(unittest.TestCase):
    def test_semantic_versions_pass_with_their_core(self):
        for text, core in [("0.1.0", "0.1.0"), ("0.2.1", "0.2.1"), ("10.20.30", "10.20.30"),
                           ("1.2.3-beta.1", "1.2.3"), ("1.2.3-rc-1.0.x", "1.2.3"), ("1.2.3+build.7", "1.2.3"),
                           ("1.2.3-alpha+001", "1.2.3")]:
            with self.subTest(text=text):
                code, out = check(text)
                self.assertEqual(code, 0, out)
                self.assertIn(f"core={core}\n", out)

    def test_other_texts_stop_the_configure(self):
        for text in ["", "1.2", "1.2.3.4", "01.2.3", "1.02.3", "v1.2.3", "1.2.3-", "1.2.3+", "1.2.3-01",
                     "1.2.3-a..b", "1.2.3-a_b", "1.2.x", "1.2.3;4", "1.2.3 x", '1.2.3"']:
            with self.subTest(text=text):
                code, out = check(text)
                self.assertNotEqual(code, 0, out)
                self.assertIn("VOSTREL_VERSION must be a semantic version", out)


if __name__ == "__main__":
    unittest.main()
