#!/usr/bin/env python3
"""The first-run driver's view of the restart (scripts/demo/drive_first_run.py): the restart is a
start line of another process than the one the driver started, after the starts the log held
before the run, found whenever it was written, also when it is already there as the wait begins
(a slow screenshot between the install and the wait)."""
import os
import pathlib
import sys
import tempfile
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "scripts" / "demo"))
from drive_first_run import restart_logged  # noqa: E402
from processes import start_pids  # noqa: E402


def write_log(folder, lines):
    with open(os.path.join(folder, "shell-events.log"), "w", encoding="utf-8") as f:
        for i, line in enumerate(lines):
            f.write(f"{1800000000 + i}.000 {line}\n")


class RestartSeen(unittest.TestCase):
    def test_the_restart_is_a_later_start_of_another_process(self):
        earlier = ["start, pid 10", "quit: finished in 5 ms"]  # one start before the run
        cases = [
            ("no log yet", None, 0, False),
            ("only the driven start", earlier + ["start, pid 20"], 1, False),
            ("the restart already logged as the wait begins",
             earlier + ["start, pid 20", "bootstrap: shown", "start, pid 21"], 1, True),
            ("a start of an earlier run does not count", ["start, pid 21", "quit: finished in 5 ms", "start, pid 20"],
             1, False),
            ("a line that only looks like one", earlier + ["start, pid 20", "wizard: start, pid 22"], 1, False),
        ]
        for name, lines, before, seen in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as folder:
                if lines is not None:
                    write_log(folder, lines)
                self.assertEqual(restart_logged(folder, before, 20), seen)

    def test_start_pids_in_order(self):
        with tempfile.TemporaryDirectory() as folder:
            write_log(folder, ["start, pid 7", "main: shown", "start, pid 9", "start, pid x"])
            self.assertEqual(start_pids(folder), [7, 9])


if __name__ == "__main__":
    unittest.main(verbosity=2)
