"""Processes and the event log as the demo drivers and the end-to-end tests watch them from outside."""

import os
import re
import time


def process_alive(pid):
    """True while process `pid` runs; a child that ended is a zombie until reaped and counts as ended."""
    if pid is None:
        return False
    try:
        with open(f"/proc/{pid}/stat", encoding="utf-8") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except (OSError, IndexError):
        return False


def event_messages(app_dir):
    """The messages of the program's event log in its app-data folder, without their time stamps."""
    try:
        with open(os.path.join(app_dir, "shell-events.log"), encoding="utf-8", errors="replace") as f:
            return [line.rstrip("\n").split(" ", 1)[-1] for line in f]
    except FileNotFoundError:
        return []


def start_pids(app_dir):
    """The process ids of the program's starts, as its event log lists them, oldest first."""
    found = (re.fullmatch(r"start, pid (\d+)", line) for line in event_messages(app_dir))
    return [int(m.group(1)) for m in found if m]


def wait_until(what, test, limit):
    """The first true answer of test() within `limit` seconds; raises AssertionError with `what` otherwise."""
    deadline = time.monotonic() + limit
    while True:
        answer = test()
        if answer:
            return answer
        if time.monotonic() >= deadline:
            raise AssertionError(f"{what} (waited {limit} s)")
        time.sleep(0.1)
