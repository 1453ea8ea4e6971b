#!/usr/bin/env python3
"""Shows the update road of an installed program to a user, on the display in $DISPLAY and the
session bus of this process.

First the first run of the installed program (drive_first_run.py: setup, download, install,
restart into the shell). Then the installed program is started again as a user would start it
(PREFIX/bin/vostrel), and its tray is used as a panel would: whenever the update item offers a
check it is clicked (unless the program's own automatic check got there first), and the road is
followed as far as it goes:

  - update-ready: the check found the published version, verified and staged it ("Update ready",
    the package in update-staging/VERSION/);
  - approved-and-installing: the program told the runtime's setup service that the update is
    ready; the account locked and the person approved the update on the locked page (the runtime
    stand-in plays that part: its scenario, written here, approves every reported update and locks
    the account when one is reported); the program keeps a copy of itself, stops the runtime and
    hands over to our installer ("update: installing VERSION over OLD");
  - new-version-started: the installer replaced the program folder and started the new version
    from the same path;
  - new-version-confirmed: the new version passed its first-launch check ("update: VERSION passed
    its first-launch check", "update-status.json" says "confirmed").

A screenshot of the display is saved at every stage.

Writes one JSON object to OUT_DIR/update-demo.json and prints it on the last line: the stages
reached, with seconds since the start, the tray menu at each, where the road stopped and why, the
update record and the last lines of the event log. Exit status 0 when the new version started and
confirmed itself.

    drive_update.py PREFIX XDG_DATA_HOME OUT_DIR --version VERSION [--timeout SECONDS]
"""

import argparse
import json
import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from processes import event_messages, process_alive, start_pids  # noqa: E402
from tray_bus import click_tray_item, tray_items, tray_labels  # noqa: E402

APP_FOLDER = "com.vostrox.shell"
TRAY_ID = "tray"
CHECK = "Check for updates…"
CHECKING = "Checking for updates…"
READY = "Update ready"
NOT_AVAILABLE = "Updates not available in this version"
FAILED = "Update check failed"
NO_UPDATE = "No update available"
REFUSED = "Open Vostrel to check for updates"
# The item keeps its id whatever it reads; these texts offer a new check when clicked (a check is
# refused until the program has heard from the runtime that the account is open).
CLICKABLE = (CHECK, NO_UPDATE, FAILED, REFUSED)
CLICK_SPACING = 2.0


class Stages:
    """The stages reached, each with a screenshot of the display and the tray menu as a panel
    would show it (the virtual display has no panel to draw it)."""

    def __init__(self, out_dir):
        self.out_dir = out_dir
        self.started = time.monotonic()
        self.reached = {}
        self.shots = []
        self.trays = {}
        self.pid = None  # the start of the program whose tray is read

    def mark(self, name, shot=True):
        self.reached[name] = round(time.monotonic() - self.started, 3)
        if self.pid is not None and process_alive(self.pid):
            self.trays[name] = tray_labels(self.pid, TRAY_ID)
        if shot:
            path = os.path.join(self.out_dir, f"update-{len(self.shots) + 1:02d}-{name}.png")
            if subprocess.run(["import", "-window", "root", path], capture_output=True).returncode == 0:
                self.shots.append(path)


def update_item(pid):
    """(label, enabled) of the tray's update item, or None while the tray is not on the bus."""
    for _, _, label, enabled in tray_items(pid, TRAY_ID):
        if label in (CHECK, CHECKING, READY, NOT_AVAILABLE, FAILED, NO_UPDATE, REFUSED):
            return label, enabled
    return None


def wait_for(test, limit):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        answer = test()
        if answer:
            return answer
        time.sleep(0.2)
    return None


def update_record(app_dir):
    try:
        with open(os.path.join(app_dir, "update-status.json"), encoding="utf-8") as f:
            return json.load(f)
    except (OSError, ValueError):
        return None


def write_scenario(path):
    """What the runtime stand-in does for this demo: the account is open (so the program may check
    for updates), locks once an update is reported ready, and the person approves it there; the
    runtime keeps its update record in "update-status.json"."""
    scenario = {
        "status": "healthy",
        "update_status": True,
        "setup_service": {"state": {"step": "done", "lock": {"state": "open"}, "status_ok": True},
                          "approve_ready_update": True, "lock_on_update_ready": "locked"},
    }
    with open(path, "w", encoding="utf-8") as f:
        json.dump(scenario, f, indent=2)


def report(result, out_dir):
    """The summary, written to a file of its own (the output of this script is shared with the
    session bus's helpers) and printed."""
    text = json.dumps(result, ensure_ascii=False)
    with open(os.path.join(out_dir, "update-demo.json"), "w", encoding="utf-8") as f:
        f.write(text + "\n")
    print(text)


def end_process(pid, limit=20.0):
    """Ends a start of the program as a quit would (SIGTERM), then for good."""
    if not process_alive(pid):
        return
    os.kill(pid, signal.SIGTERM)
    if not wait_for(lambda: not process_alive(pid), limit):
        os.kill(pid, signal.SIGKILL)


def follow_road(args, app_dir, stages, result, proc):
    """The road after the first run; answers the exit status."""
    version = args.version

    def installing_line():
        for line in event_messages(app_dir):
            if line.startswith(f"update: installing {version} over "):
                return line
        return None

    item = wait_for(lambda: installing_line() or update_item(proc.pid), 120)
    if item is None:
        result["stopped"] = "the installed program showed no update item in its tray"
        return 1
    stages.mark("shell-tray")
    if isinstance(item, tuple) and item[0] == NOT_AVAILABLE:
        result["stopped"] = "this build's update settings did not pass the vetting"
        return 1

    # The check: the program's automatic check starts once the runtime is up and the account is
    # open; a click on the item starts one too (a click that loses the race finds the item busy).
    last_click = [float("-inf")]

    def found():
        if installing_line():
            return "past"
        item = update_item(proc.pid)
        if item and item[0] == READY:
            return READY
        if item and item[1] and item[0] in CLICKABLE and time.monotonic() - last_click[0] >= CLICK_SPACING:
            if click_tray_item(proc.pid, TRAY_ID, item[0]):
                last_click[0] = time.monotonic()
                result["clicks"] = result.get("clicks", 0) + 1
                if "check-clicked" not in stages.reached:
                    stages.mark("check-clicked", shot=False)
        return None
    seen = wait_for(found, args.timeout)
    staged = os.path.join(app_dir, "update-staging", version, "update.bin")
    result["staged"] = staged if os.path.isfile(staged) else None
    if seen is None or not result["staged"]:
        item = update_item(proc.pid)
        stages.mark("check-ended")
        result["stopped"] = f"the check did not stage {version}; the update item reads {item}"
        return 1
    stages.mark("update-ready")

    # Reported to the setup service, approved on the locked page, the install begins.
    if not wait_for(installing_line, 90):
        result["stopped"] = ("the update is staged and ready; the install did not start within 90 s (it starts "
                             "once the setup service approves the update while the account is locked)")
        return 1
    stages.mark("approved-and-installing")
    code = proc.wait(120)
    result["old_version_exit_code"] = code

    # The installer replaces the program folder and starts the new version from the same path.
    starts_before = [proc.pid]
    new = wait_for(lambda: [p for p in start_pids(app_dir) if p not in starts_before], 120)
    if not new:
        result["stopped"] = "the old version ended for the install; no new version started within 120 s"
        return 1
    result["new_version_pid"] = new[-1]
    stages.pid = new[-1]
    stages.mark("new-version-started")

    confirmed = f"update: {version} passed its first-launch check"
    if not wait_for(lambda: confirmed in event_messages(app_dir), 240):
        result["stopped"] = f"{version} started but did not confirm itself within 240 s"
        return 1
    result["update_status"] = update_record(app_dir)
    stages.mark("new-version-confirmed")
    result["stopped"] = f"{version} runs from the installed path and confirmed itself"
    return 0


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
    result = {"stages": stages.reached, "stopped": None, "screenshots": stages.shots, "tray": stages.trays}

    first = subprocess.run([sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                         "drive_first_run.py"),
                            program, args.data_home, args.out_dir, "--shell-seconds", "2"],
                           capture_output=True, text=True)
    result["first_run"] = (first.stdout.strip().splitlines() or [""])[-1]
    if first.returncode != 0:
        result["stopped"] = "the first run did not finish (see program.log)"
        report(result, args.out_dir)
        return 1
    stages.mark("first-run-done", shot=False)

    scenario = os.path.join(args.data_home, "update-demo-runtime.json")
    write_scenario(scenario)
    log = open(os.path.join(args.out_dir, "installed-program.log"), "wb")
    env = dict(os.environ, XDG_DATA_HOME=args.data_home, VOSTREL_DOUBLE_SCENARIO=scenario)
    proc = subprocess.Popen([os.path.join(args.prefix, "bin", "vostrel")], env=env, stdout=log,
                            stderr=subprocess.STDOUT)
    stages.pid = proc.pid
    try:
        return follow_road(args, app_dir, stages, result, proc)
    finally:
        if proc.poll() is None:
            end_process(proc.pid)
        proc.wait()
        for pid in start_pids(app_dir):  # the new version, started by the installer
            end_process(pid)
        log.close()
        result["events"] = event_messages(app_dir)[-40:]
        report(result, args.out_dir)


if __name__ == "__main__":
    sys.exit(main())
