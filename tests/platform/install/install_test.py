#!/usr/bin/env python3
"""The installed program: `cmake --install` into a temporary prefix lays down the program folder
with its marker, the bin/ link, a desktop entry that desktop-file-validate accepts, the icons of
the hicolor theme and no autostart entry; the program started through the link opens its setup
window with the program's icon and its tray picture and with the entry's window class, so that a
dock matches the window to the entry; a second start hands over to it and ends, and SIGTERM ends
it through its quit. At its start it clears what an installer killed halfway left beside its folder.

Usage (under tests/xvfb-run): install_test.py BUILD_DIR CMAKE ICON_SVG
"""
import os
import signal
import stat
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "scripts", "demo"))
from processes import wait_until  # noqa: E402

BUILD, CMAKE, ICON_SVG = sys.argv[1:4]
APP_ID = "com.vostrox.shell"
SIZES = [16, 22, 24, 32, 48, 64, 128, 256]


def run(*args, **kw):
    return subprocess.run(list(args), check=True, capture_output=True, text=True, **kw).stdout


def shown_windows(proc):
    """The ids of the program's mapped windows, or None while it shows none. One search is asked
    again rather than left to wait: a window that goes while xdotool walks the tree ends that search
    with BadWindow, and the program makes and drops short-lived windows as it starts. Raises if the
    program ends first."""
    if proc.poll() is not None:
        errors = proc.stderr.read().decode(errors="replace")
        raise AssertionError(f"the installed program ended with {proc.returncode} before showing a window:\n"
                             + errors[-2000:])
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(proc.pid)],
                           capture_output=True, text=True)
    return found.stdout.split() or None


def rgba(path):
    """The raw RGBA bytes of a picture, as ImageMagick reads them."""
    return subprocess.run(["convert", path, "-depth", "8", "rgba:-"], check=True, capture_output=True).stdout


class Installed(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="vostrel-install-")
        cls.prefix = os.path.join(cls.tmp.name, "prefix")
        run(CMAKE, "--install", BUILD, "--prefix", cls.prefix)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def path(self, *parts):
        return os.path.join(self.prefix, *parts)

    def test_layout(self):
        program = self.path("lib", "vostrel", "vostrel")
        self.assertTrue(os.path.isfile(program) and os.access(program, os.X_OK))
        marker = self.path("lib", "vostrel", "vostrel-program-folder")
        self.assertTrue(stat.S_ISREG(os.lstat(marker).st_mode), "the program folder carries no marker")
        link = self.path("bin", "vostrel")
        self.assertTrue(os.path.islink(link))
        self.assertEqual(os.readlink(link), "../lib/vostrel/vostrel")
        self.assertEqual(os.path.realpath(link), os.path.realpath(program))
        # bin/ holds the link only: the program's folder is never the shared one.
        self.assertEqual(os.listdir(self.path("bin")), ["vostrel"])

    def test_desktop_entry(self):
        entry = self.path("share", "applications", APP_ID + ".desktop")
        result = subprocess.run(["desktop-file-validate", entry], capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(result.stdout + result.stderr, "")
        with open(entry, encoding="utf-8") as f:
            lines = dict(l.split("=", 1) for l in f.read().splitlines() if "=" in l)
        self.assertEqual(lines["Exec"], self.path("bin", "vostrel"))
        self.assertEqual(lines["Icon"], APP_ID)
        self.assertEqual(lines["Name"], "Vostrel")
        self.assertEqual(lines["StartupWMClass"], APP_ID)
        # No autostart entry anywhere in the prefix: starting at sign-in is the user's choice.
        for root, _, files in os.walk(self.prefix):
            self.assertNotIn("autostart", root)

    def test_icons(self):
        for size in SIZES:
            png = self.path("share", "icons", "hicolor", f"{size}x{size}", "apps", APP_ID + ".png")
            self.assertEqual(run("identify", "-format", "%w %h", png), f"{size} {size}", png)
        svg = self.path("share", "icons", "hicolor", "scalable", "apps", APP_ID + ".svg")
        with open(svg, "rb") as installed, open(ICON_SVG, "rb") as source:
            self.assertEqual(installed.read(), source.read())

    def test_quick_unlock_action(self):
        # polkit's reader: one action of ours, the user's own password whatever the session, and the
        # prompt's text.
        import xml.etree.ElementTree as ET
        policy = self.path("share", "polkit-1", "actions", APP_ID + ".quick-unlock.policy")
        actions = ET.parse(policy).getroot().findall("action")
        self.assertEqual([a.get("id") for a in actions], [APP_ID + ".quick-unlock"])
        self.assertEqual(actions[0].findtext("message"), "Unlock Vostrel")
        defaults = actions[0].find("defaults")
        self.assertEqual({d.tag: d.text for d in defaults},
                         {"allow_any": "auth_self", "allow_inactive": "auth_self", "allow_active": "auth_self"})

    def test_installed_program_starts_with_its_icon_and_quits_on_sigterm(self):
        home = os.path.join(self.tmp.name, "home")
        runtime = os.path.join(self.tmp.name, "xdg-run")
        os.makedirs(home)
        os.makedirs(runtime, mode=0o700)
        env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, "data"), XDG_RUNTIME_DIR=runtime)
        # An installer killed after its swap left the old folder beside the program's.
        dead = subprocess.Popen(["true"])
        dead.wait()
        leftover = self.path("lib", f".vostrel.old-{dead.pid}")
        os.makedirs(os.path.join(leftover, "data"))
        with open(os.path.join(leftover, "vostrel-program-folder"), "w"):
            pass
        proc = subprocess.Popen([self.path("bin", "vostrel")], env=env, stdout=subprocess.DEVNULL,
                                stderr=subprocess.PIPE, cwd=self.tmp.name)
        try:
            wid = wait_until("the installed program showed no window", lambda: shown_windows(proc), 90)
            self.assertFalse(os.path.exists(leftover), "the killed installer's leftover stayed")
            self.assertEqual(sorted(os.listdir(self.path("lib"))), ["vostrel"])
            title = run("xprop", "-id", wid[0], "-notype", "_NET_WM_NAME")
            self.assertIn("Vostrel", title)
            self.assertIn("Setup", title)
            header = run("xprop", "-notype", "-id", wid[0], "-f", "_NET_WM_ICON", "32c", "_NET_WM_ICON")
            self.assertTrue(header.startswith("_NET_WM_ICON = 256, 256, "), header[:80])
            # The tray's picture, written for the indicator in the app-data folder, is the icon.
            app_data = os.path.join(home, "data", APP_ID)
            pictures = [f for f in os.listdir(app_data) if f.startswith("setup-tray-tray-icon-")]
            self.assertEqual(len(pictures), 1, os.listdir(app_data))
            installed = self.path("share", "icons", "hicolor", "256x256", "apps", APP_ID + ".png")
            self.assertEqual(rgba(os.path.join(app_data, pictures[0])), rgba(installed))
            # The window's class is the desktop entry's name and its StartupWMClass (test_desktop_entry).
            wm_class = run("xprop", "-id", wid[0], "-notype", "WM_CLASS").strip()
            self.assertEqual(wm_class, f'WM_CLASS = "{APP_ID}", "{APP_ID}"')
            # A second start hands its command line over and ends; the first keeps its window.
            second = subprocess.run([self.path("bin", "vostrel"), "--anything"], env=env, capture_output=True,
                                    cwd=self.tmp.name, timeout=60)
            self.assertEqual(second.returncode, 0, second.stderr.decode(errors="replace")[-2000:])
            self.assertIsNone(proc.poll())
            self.assertEqual(shown_windows(proc), wid)
        finally:
            proc.send_signal(signal.SIGTERM)
            try:
                code = proc.wait(60)
            except subprocess.TimeoutExpired:
                proc.kill()
                code = proc.wait()
        errors = proc.stderr.read().decode(errors="replace")
        proc.stderr.close()
        self.assertEqual(code, 0, errors[-2000:])


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]], verbosity=2)
