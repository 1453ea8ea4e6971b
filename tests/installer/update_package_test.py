#!/usr/bin/env python3
"""The update package target's script: the ZIP holds our installer at its top level and the
program folder below "program/" with the modes of the build, the real minisign accepts its
signature with the public key, and the manifest entry names the package and carries the
signature file as base64.

Usage: update_package_test.py SCRIPT PROGRAM INSTALLER MARKER
"""
import base64
import json
import os
import stat
import subprocess
import sys
import tempfile
import unittest
import zipfile

SCRIPT, PROGRAM, INSTALLER, MARKER = sys.argv[1:5]


class UpdatePackage(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory(prefix="vostrel-update-package-")
        self.dir = self.tmp.name
        self.sec = os.path.join(self.dir, "key.sec")
        self.pub = os.path.join(self.dir, "key.pub")
        subprocess.run(["minisign", "-G", "-W", "-p", self.pub, "-s", self.sec], check=True,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        self.out = os.path.join(self.dir, "out")

    def tearDown(self):
        self.tmp.cleanup()

    def make(self, key):
        return subprocess.run([sys.executable, SCRIPT, "--program", PROGRAM, "--installer", INSTALLER,
                               "--marker", MARKER, "--version", "0.2.0", "--key", key,
                               "--base-url", "https://updates.example/v/", "--out", self.out],
                              capture_output=True, text=True)

    def test_package_signature_and_entry(self):
        made = self.make(self.sec)
        self.assertEqual(made.returncode, 0, made.stderr)
        package = os.path.join(self.out, "vostrel-0.2.0-linux-x86_64.zip")
        with zipfile.ZipFile(package) as archive:
            infos = {i.filename: i for i in archive.infolist()}
            self.assertEqual(sorted(infos), ["program/vostrel", "program/vostrel-installer",
                                             "program/vostrel-program-folder", "vostrel-installer.run"])
            for name, source in [("vostrel-installer.run", INSTALLER), ("program/vostrel", PROGRAM),
                                 ("program/vostrel-installer", INSTALLER), ("program/vostrel-program-folder", MARKER)]:
                self.assertEqual(stat.S_IMODE(infos[name].external_attr >> 16), stat.S_IMODE(os.stat(source).st_mode), name)
                with open(source, "rb") as f:
                    self.assertEqual(archive.read(name), f.read(), name)
        subprocess.run(["minisign", "-V", "-q", "-p", self.pub, "-m", package], check=True)
        with open(os.path.join(self.out, "vostrel-0.2.0-linux-x86_64.json")) as f:
            entry = json.load(f)
        with open(package + ".minisig", "rb") as f:
            signature = f.read()
        self.assertEqual(entry, {"version": "0.2.0", "url": "https://updates.example/v/vostrel-0.2.0-linux-x86_64.zip",
                                 "signature": base64.b64encode(signature).decode("ascii")})

    def test_no_key_makes_nothing(self):
        made = self.make(os.path.join(self.dir, "missing.sec"))
        self.assertNotEqual(made.returncode, 0)
        self.assertIn("no signing key", made.stderr)
        self.assertFalse(os.path.exists(os.path.join(self.out, "vostrel-0.2.0-linux-x86_64.zip")))


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
