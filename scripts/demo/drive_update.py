#!/usr/bin/env python3
"""Shows the update road of an installed program to a user, on the display in $DISPLAY and the
session bus of this process.

First the first run of the installed program (drive_first_run.py: setup, download, install,
restart into the shell). Then the installed program is started again as a user would start it
(PREFIX/bin/vostrel), and its tray is used as a panel would: once the update item offers
"Check for updates…" it is clicked (unless the program's own automatic check got there first),
and the road is followed as far as this build goes: the check finds the published version and
stages it ("Update ready", the package in update-staging/VERSION/), the install replaces the
program folder and the new version starts from the same path. A screenshot of the display is
saved at every stage.

Prints one JSON object on the last line: the stages reached, with seconds since the start, and
where the road stopped and why. Exit status 0 when the published version was found and staged.

    drive_update.py PREFIX XDG_DATA_HOME OUT_DIR --version VERSION [--timeout SECONDS]
"""

import argparse
import json
import os
import re
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from tray_bus import click_tray_item, tray_items  # noqa: E402

APP_FOLDER = "com.vostrox.shell"
TRAY_ID = "tray"
CHECK = "Check for updates…"
READY = "Update ready"
NOT_AVAILABLE = "Updates not available in this version"
FAILED = "Update check failed"
NO_UPDATE = "No update available"


class Stages:
    def __init__(self, out_dir):
        self.out_dir = out_dir
        self.started = time.monotonic()
        self.reached = {}
        self.shots = []

    def mark(self, name, shot=True):
        self.reached[name] = round(time.monotonic() - self.started, 3)
        if shot:
            path = os.path.join(self.out_dir, f"update-{len(self.shots) + 1:02d}-{name}.png")
            if subprocess.run(["import", "-window", "root", path], capture_output=True).returncode == 0:
                self.shots.append(path)


def update_item(pid):
    """(label, enabled) of the tray's update item, or None while the tray is not on the bus."""
    for _, _, label, enabled in tray_items(pid, TRAY_ID):
        if label in (CHECK, READY, NOT_AVAILABLE, FAILED, NO_UPDATE, "Checking for updates…"):
            return label, enabled
    return None


def wait_for(test, limit, proc=None):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        answer = test()
        if answer:
            return answer
        if proc is not None and proc.poll() is not None:
            return None
        time.sleep(0.2)
    return None


def read_events(app_dir):
    try:
        with open(os.path.join(app_dir, "shell-events.log"), encoding="utf-8", errors="replace") as f:
            return f.read().splitlines()
    except FileNotFoundError:
        return []


def start_pids(app_dir):
    """The process ids of the program's starts, as its event log lists them."""
    return [int(m.group(1)) for m in map(lambda line: re.search(r"start, pid (\d+)", line), read_events(app_dir)) if m]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("prefix")
    ap.add_argument("data_home")
    ap.add_argument("out_dir")
    ap.add_argument("--version", required=True, help="the published version the road should reach")
    ap.add_argument("--timeout", type=float, default=180)
    args = ap.parse_args()

    os.makedirs(args.out_dir, exist_ok=True)
    app_dir = os.path.join(args.data_home, APP_FOLDER)
    program = os.path.join(args.prefix, "lib", "vostrel", "vostrel")
    stages = Stages(args.out_dir)
    result = {"stages": stages.reached, "stopped": None, "screenshots": stages.shots}

    first = subprocess.run([sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                         "drive_first_run.py"),
                            program, args.data_home, args.out_dir, "--shell-seconds", "2"],
                           capture_output=True, text=True)
    result["first_run"] = (first.stdout.strip().splitlines() or [""])[-1]
    if first.returncode != 0:
        result["stopped"] = "the first run did not finish (see program.log)"
        print(json.dumps(result))
        return 1
    stages.mark("first-run-done", shot=False)

    log = open(os.path.join(args.out_dir, "installed-program.log"), "wb")
    env = dict(os.environ, XDG_DATA_HOME=args.data_home)
    proc = subprocess.Popen([os.path.join(args.prefix, "bin", "vostrel")], env=env, stdout=log,
                            stderr=subprocess.STDOUT)
    code = 1
    new_pids = []
    try:
        item = wait_for(lambda: update_item(proc.pid), 120, proc)
        if item is None:
            result["stopped"] = "the installed program showed no update item in its tray"
            return 1
        stages.mark("shell-tray")
        if item[0] == NOT_AVAILABLE:
            result["stopped"] = "this build's update settings did not pass the vetting"
            return 1
        if item == (CHECK, True):
            # The program's automatic check may start at any moment; a click that loses the race
            # finds the item busy, and the check under way is followed instead.
            if click_tray_item(proc.pid, TRAY_ID, CHECK):
                stages.mark("check-clicked", shot=False)
        item = wait_for(lambda: (lambda i: i if i and i[0] in (READY, FAILED, NO_UPDATE) else None)(
            update_item(proc.pid)), args.timeout, proc)
        if item is None:
            result["stopped"] = "the update check did not end in time"
            return 1
        staged = os.path.join(app_dir, "update-staging", args.version, "update.bin")
        result["staged"] = staged if os.path.isfile(staged) else None
        if item[0] != READY or not result["staged"]:
            stages.mark("check-ended")
            result["stopped"] = f"the check ended with \"{item[0]}\"; staged package: {result['staged']}"
            return 1
        stages.mark("update-ready")
        code = 0

        # The install: the running program hands over to the installer, which replaces the program
        # folder, and the new version starts from the same path.
        starts_before = len(start_pids(app_dir))
        restarted = wait_for(lambda: start_pids(app_dir)[starts_before:], 90)
        if not restarted:
            result["stopped"] = ("the update is staged and reported ready; the install did not start within 90 s "
                                 "(it starts on the setup service's approval, through the port watch)")
            return code
        new_pids.extend(restarted)
        stages.mark("installed-and-restarted")
        result["stopped"] = "the new version started"
        return code
    finally:
        if proc.poll() is None:
            proc.terminate()
            try:
                proc.wait(15)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        for pid in new_pids:  # the new version, started by the installer
            try:
                os.kill(pid, 15)
            except ProcessLookupError:
                pass
        log.close()
        result["events"] = read_events(app_dir)[-40:]
        print(json.dumps(result))


if __name__ == "__main__":
    sys.exit(main())
