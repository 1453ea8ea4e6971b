#!/usr/bin/env python3
"""Drives a first run of the program as a user would, on the display in $DISPLAY.

Starts the program with XDG_DATA_HOME set to the given folder, waits for the setup window, gives
it keyboard focus with a pointer click, ticks the licence box and presses the main button with
the keyboard (the box is the first control of the page and the main button the next one), then
watches the app-data folder while the archives arrive, the runtime is installed and the program
restarts into itself. A screenshot of the display is saved at every stage.

Prints one JSON object on the last line of its output: the stage times (seconds since the start)
and what was seen. Exit status 0 when the program restarted into the installed runtime; the shell
application still running then is ended as a quit would.

    drive_first_run.py PROGRAM XDG_DATA_HOME OUT_DIR [--timeout SECONDS]
"""

import argparse
import json
import os
import re
import signal
import subprocess
import sys
import time

from processes import event_messages, process_alive, start_pids

APP_FOLDER = "com.vostrox.shell"
WINDOW_TITLE = "Vostrel · Setup"
EVENT_LOG = "shell-events.log"
DOWNLOADS = "component-downloads"
MAIN_DRAWN = "main: the main screen is drawn"
WIZARD_PUT_AWAY = "wizard: hidden, setup finished and the main screen drawn"


class Stage:
    def __init__(self, out_dir):
        self.out_dir = out_dir
        self.started = time.monotonic()
        self.times = {}
        self.shots = []

    def mark(self, name, shot=True):
        self.times[name] = round(time.monotonic() - self.started, 3)
        if shot:
            self.screenshot(name)

    def screenshot(self, name):
        path = os.path.join(self.out_dir, f"{len(self.shots) + 1:02d}-{name}.png")
        if subprocess.run(["import", "-window", "root", path], capture_output=True).returncode == 0:
            self.shots.append(path)


def xdotool(*args):
    return subprocess.run(["xdotool", *args], capture_output=True, text=True)


def find_window(title, deadline):
    while time.monotonic() < deadline:
        r = xdotool("search", "--onlyvisible", "--name", "^" + re.escape(title) + "$")
        ids = [line for line in r.stdout.split() if line.isdigit()]
        if ids:
            return ids[0]
        time.sleep(0.2)
    return None


def window_geometry(wid):
    r = xdotool("getwindowgeometry", "--shell", wid)
    values = dict(line.split("=", 1) for line in r.stdout.splitlines() if "=" in line)
    return int(values.get("X", 0)), int(values.get("Y", 0)), int(values.get("WIDTH", 0)), int(values.get("HEIGHT", 0))


def count_starts(app_dir):
    return len(start_pids(app_dir))


def restart_logged(app_dir, logged_before, first_pid):
    """True once the log holds a start of another process than the first one, after the starts it held
    before the run: the restart, whenever it came."""
    return any(pid != first_pid for pid in start_pids(app_dir)[logged_before:])


def restarted_pid(app_dir):
    """The process id of the last start the event log holds, or None."""
    starts = start_pids(app_dir)
    return starts[-1] if starts else None


def end_process(pid, limit=20.0):
    """Ends the program as a quit from the desktop would (SIGTERM), then waits for it to go."""
    if not process_alive(pid):
        return
    os.kill(pid, signal.SIGTERM)
    deadline = time.monotonic() + limit
    while process_alive(pid) and time.monotonic() < deadline:
        time.sleep(0.1)
    if process_alive(pid):
        os.kill(pid, signal.SIGKILL)


def runtime_folders(app_dir):
    try:
        return sorted(n for n in os.listdir(app_dir)
                      if n.startswith("runtime-") and os.path.isdir(os.path.join(app_dir, n))
                      and not n.endswith(".staging"))
    except FileNotFoundError:
        return []


def staged_files(app_dir):
    """The downloads folder: verified archives (64 hex digits) and partial ones."""
    folder = os.path.join(app_dir, DOWNLOADS)
    verified, partial = set(), {}
    try:
        for name in os.listdir(folder):
            if re.fullmatch(r"[0-9a-f]{64}", name):
                verified.add(name)
            elif name.endswith(".part"):
                try:
                    partial[name[:-5]] = os.path.getsize(os.path.join(folder, name))
                except OSError:
                    pass
    except FileNotFoundError:
        pass
    return verified, partial


def press_consent_and_start(wid):
    x, y, w, h = window_geometry(wid)
    xdotool("windowfocus", "--sync", wid)
    # A click on the page's blank margin near the top gives the web view focus and puts the start
    # of keyboard navigation before the first control.
    xdotool("mousemove", "--sync", str(x + 12), str(y + 12))
    xdotool("click", "1")
    time.sleep(0.3)
    xdotool("key", "--window", wid, "Tab")
    xdotool("key", "--window", wid, "space")
    time.sleep(0.3)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("program")
    ap.add_argument("data_home")
    ap.add_argument("out_dir")
    ap.add_argument("--timeout", type=float, default=300)
    ap.add_argument("--page-settle", type=float, default=3.0,
                    help="seconds between the window showing and the first input (the page reads the catalog)")
    ap.add_argument("--shell-seconds", type=float, default=8.0,
                    help="how long the shell application runs after the restart before the run ends")
    ap.add_argument("--main-timeout", type=float, default=90.0,
                    help="how long to wait after the restart for main's assistant page and the wizard put away")
    args = ap.parse_args()

    os.makedirs(args.out_dir, exist_ok=True)
    app_dir = os.path.join(args.data_home, APP_FOLDER)
    deadline = time.monotonic() + args.timeout
    stage = Stage(args.out_dir)
    seen = {"partial_sizes": {}, "verified": [], "runtime": None, "starts": 0, "exit": None, "error": None}
    env = dict(os.environ, XDG_DATA_HOME=args.data_home)
    log = open(os.path.join(args.out_dir, "program.log"), "wb")
    logged_before = count_starts(app_dir)
    proc = subprocess.Popen([args.program], env=env, stdout=log, stderr=subprocess.STDOUT)

    def finish(error=None):
        seen["error"] = error
        if proc.poll() is None:
            proc.terminate()
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        seen["exit"] = proc.returncode
        seen["starts"] = count_starts(app_dir)
        seen["runtime"] = (runtime_folders(app_dir) or [None])[0]
        print(json.dumps({"times": stage.times, "seen": seen, "screenshots": stage.shots}))
        return 0 if error is None else 1

    if os.path.exists(os.path.join(app_dir, "runtime-active.json")):
        # A runtime from an earlier run: no setup, the shell application starts at once.
        while time.monotonic() < deadline and count_starts(app_dir) <= logged_before and proc.poll() is None:
            time.sleep(0.1)
        time.sleep(args.shell_seconds)
        stage.mark("shell")
        return finish(None if count_starts(app_dir) > logged_before else "the program did not start")

    wid = find_window(WINDOW_TITLE, deadline)
    if wid is None:
        stage.screenshot("no-window")
        return finish("the setup window did not show")
    stage.mark("window", shot=False)  # not painted yet
    time.sleep(args.page_settle)
    stage.mark("page")

    press_consent_and_start(wid)
    stage.mark("consent")
    xdotool("key", "--window", wid, "Tab")
    xdotool("key", "--window", wid, "Return")
    stage.mark("start", shot=False)

    # Downloads, then the install: watch the folder, a screenshot while bytes arrive.
    shot_download = False
    while time.monotonic() < deadline:
        verified, partial = staged_files(app_dir)
        for digest, size in partial.items():
            seen["partial_sizes"][digest] = max(size, seen["partial_sizes"].get(digest, 0))
        seen["verified"] = sorted(verified)
        if partial and not shot_download:
            stage.mark("downloading")
            shot_download = True
        if "downloads-verified" not in stage.times and len(verified) >= 4:
            stage.mark("downloads-verified")
        if runtime_folders(app_dir):
            stage.mark("installed")
            break
        if proc.poll() is not None:
            return finish("the program ended before the runtime was installed")
        time.sleep(0.1)
    else:
        stage.screenshot("timeout")
        return finish("no runtime was installed in time")

    # The restart: the program runs again, finds the runtime and starts the shell application,
    # which keeps running in the tray: main shows the assistant page once setup is done, and the
    # setup window is put away. A few seconds after that the run is ended as a quit would.
    # The restart is the first start line of another process after the starts logged before this
    # run: read from the log whenever it came, so a slow screenshot above cannot make it missed.
    second = None
    while time.monotonic() < deadline:
        if second is None and restart_logged(app_dir, logged_before, proc.pid):
            second = time.monotonic()
            stage.mark("restarted")
        # The restart starts a new process and this one ends: only an ending with an error, or
        # the restarted program ending, ends the wait.
        if second is None and proc.poll() not in (None, 0):
            break
        if second is not None and not process_alive(restarted_pid(app_dir)):
            break
        if second is not None:
            logged = event_messages(app_dir)
            if "main-drawn" not in stage.times and MAIN_DRAWN in logged:
                stage.mark("main-drawn")
            if "wizard-put-away" not in stage.times and WIZARD_PUT_AWAY in logged:
                stage.mark("wizard-put-away")
                seen["after_setup"] = "wizard put away, main on the assistant page"
            settled = "wizard-put-away" in stage.times or time.monotonic() - second >= args.main_timeout
            if settled and time.monotonic() - second >= args.shell_seconds:
                stage.mark("shell")
                break
        time.sleep(0.1)
    else:
        return finish("the program did not start again in time")
    if not restart_logged(app_dir, logged_before, proc.pid):
        return finish("the program ended without starting again")
    end_process(restarted_pid(app_dir))
    stage.mark("ended", shot=False)
    return finish()


if __name__ == "__main__":
    sys.exit(main())
