#!/usr/bin/env python3
"""scripts/virtual-display.py with real servers: many starts at the same moment each get a display
and a session bus of their own, and the server never outlives the run, however the command ends or
the helper is stopped."""
import contextlib
import json
import os
import pathlib
import select
import shutil
import signal
import socket
import subprocess
import sys
import unittest

ROOT = pathlib.Path(__file__).resolve().parents[2]
HELPER = ROOT / "scripts" / "virtual-display.py"
NETNS_RUN = ROOT / "tests" / "netns-run"
WAIT_SECONDS = 120  # the longest any one step may take on a loaded machine

# Prints what the command was given once the display and the bus have answered.
REPORT = ('geometry=$(xdotool getdisplaygeometry | tr " " x) && '
          'dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus '
          'org.freedesktop.DBus.GetId >/dev/null && '
          'echo "ready $geometry $DISPLAY $XAUTHORITY $DBUS_SESSION_BUS_ADDRESS $XDG_RUNTIME_DIR $$"')


def servers_of(auth):
    """The running processes started with this run's cookie file: its Xvfb while it lives. A copy the
    server forks to start its keymap compiler carries the same command line until it execs; it is
    the server's child, not a second server, and is not counted."""
    pids = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            args = pathlib.Path(f"/proc/{entry}/cmdline").read_bytes().split(b"\0")
        except OSError:
            continue
        if auth.encode() in args:
            pids.append(int(entry))
    return [pid for pid in pids if parent_of(pid) not in pids]


def stat_field(pid, index):
    """A number of /proc/PID/stat after the command name (1: the parent, 2: the process group), or
    None once the process has gone."""
    try:
        return int(pathlib.Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()[index])
    except (OSError, IndexError, ValueError):
        return None


def parent_of(pid):
    return stat_field(pid, 1)


def group_of(pid):
    """The processes in the process group of `pid`: the command, dbus-run-session and its bus."""
    group = os.getpgid(pid)
    return [int(e) for e in os.listdir("/proc") if e.isdigit() and pgid_of(int(e)) == group]


def pgid_of(pid):
    return stat_field(pid, 2)


def kill_group(pids):
    for pid in pids:
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def wait_gone(pid):
    """True once the process has ended (its pidfd turns readable), False if it still runs after the wait."""
    try:
        fd = os.pidfd_open(pid)
    except ProcessLookupError:
        return True
    try:
        return bool(select.select([fd], [], [], WAIT_SECONDS)[0])
    finally:
        os.close(fd)


class Started:
    """The helper running `sh -c 'REPORT && SCRIPT'` (through `wrapper` if given); ready() reads up to
    the command's report."""

    def __init__(self, script, wrapper=()):
        self.proc = subprocess.Popen([*wrapper, str(HELPER), "--", "sh", "-c", f"{REPORT} && {script}"],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)

    def ready(self):
        line = self.proc.stdout.readline()
        words = line.split()
        if len(words) != 7 or words[0] != "ready":
            raise AssertionError(f"no report from the command: {line!r}")
        self.geometry, self.display, self.auth, self.bus, self.runtime = words[1:6]
        self.command_pid = int(words[6])
        self.servers = servers_of(self.auth)
        return self

    def wait(self):
        try:
            self.proc.stdin.close()
            return self.proc.wait(WAIT_SECONDS)
        finally:
            self.proc.stdout.close()


class ManyAtOnce(unittest.TestCase):
    def test_thirty_two_starts_at_once_each_get_a_display_and_a_bus_and_leave_no_server(self):
        # Every command holds its display until all 32 have answered (it waits for its input to end).
        runs = [Started("read -r _; exit 0") for _ in range(32)]
        try:
            for run in runs:
                run.ready()
        finally:
            codes = [run.wait() for run in runs]
        self.assertEqual(codes, [0] * 32)
        self.assertEqual({run.geometry for run in runs}, {"1280x1024"})
        self.assertEqual(len({run.display for run in runs}), 32, "two runs shared a display")
        self.assertEqual(len({run.bus for run in runs}), 32, "two runs shared a session bus")
        self.assertEqual(len({run.runtime for run in runs}), 32, "two runs shared a runtime folder")
        for run in runs:
            self.assertEqual(len(run.servers), 1)
            self.assertEqual(servers_of(run.auth), [], "a server outlived its run")
            self.assertFalse(os.path.exists(os.path.dirname(run.auth)), "the run's files were left behind")


class TheDisplay(unittest.TestCase):
    def test_screen_size_and_depth_are_those_asked_for(self):
        for args, size, depth in [(["--screen", "800x600"], "800x600", "24"),
                                  (["--screen=640x480x16"], "640x480", "16"), ([], "1280x1024", "24")]:
            with self.subTest(args=args):
                run = subprocess.run([str(HELPER), *args, "--", "xdpyinfo"], capture_output=True, text=True,
                                     timeout=WAIT_SECONDS)
                self.assertEqual(run.returncode, 0, run.stderr)
                self.assertRegex(run.stdout, rf"dimensions:\s+{size} pixels")
                self.assertRegex(run.stdout, rf"depth of root window:\s+{depth} planes")

    def test_only_holders_of_the_cookie_are_let_in(self):
        run = subprocess.run([str(HELPER), "sh", "-c", "xdpyinfo >/dev/null && XAUTHORITY=/dev/null xdpyinfo"],
                             capture_output=True, text=True, timeout=WAIT_SECONDS)
        self.assertNotEqual(run.returncode, 0)
        self.assertIn("unable to open display", run.stderr)

    def test_bad_arguments_start_nothing(self):
        for args in [[], ["--screen", "0x600", "true"], ["--screen", "800", "true"], ["--screen"], ["--"]]:
            with self.subTest(args=args):
                run = subprocess.run([str(HELPER), *args], capture_output=True, text=True, timeout=WAIT_SECONDS)
                self.assertEqual(run.returncode, 2)
                self.assertIn("usage:", run.stderr)


def namespaces_work(*kinds):
    return subprocess.run(["unshare", *kinds, "true"], capture_output=True).returncode == 0


class InANetworkNamespace(unittest.TestCase):
    def test_displays_in_namespaces_started_at_once_keep_their_own_files(self):
        if not namespaces_work("--net", "--mount"):
            self.skipTest("no namespaces here: tests/netns-run runs its command as it is")
        # Each waits for its input to end, runs tests/netns-run once more from inside (as a configure
        # run does), then connects as a sandboxed web process does: from a network namespace of its
        # own, through the socket file alone.
        script = f"read -r _; {NETNS_RUN} true && unshare --net xdpyinfo >/dev/null"
        # The servers, all started at once, each compile their keymap into a file named after the
        # display number.
        runs = [Started(script, [str(NETNS_RUN)]) for _ in range(8)]
        try:
            for run in runs:
                run.ready()
        finally:
            codes = [run.wait() for run in runs]
        self.assertEqual(len({run.display for run in runs}), 8, "two namespaces' servers took one number")
        self.assertEqual(codes, [0] * 8, "a client through the socket file reached another display")

    def test_a_server_in_a_fresh_namespace_leaves_the_files_of_other_displays_alone(self):
        # In a mount namespace of its own with a /tmp of its own, so that no display of this machine is
        # touched: a person's display :0 (socket and lock file), a display :100 that made no lock file
        # (as a server started with -displayfd makes none), and, seen only inside the helper's new
        # network namespace, a server holding the abstract socket of :101. The helper runs in that
        # fresh network namespace, where every abstract socket of the other displays looks free.
        for kinds in (["--mount"], ["--user", "--map-root-user", "--mount"]):
            if namespaces_work(*kinds, "--net"):
                break
        else:
            self.skipTest("no namespaces here")
        run = subprocess.run(["unshare", *kinds, "--fork", sys.executable, __file__, "--other-displays"],
                             capture_output=True, text=True, timeout=WAIT_SECONDS)
        self.assertEqual(run.returncode, 0, run.stderr)
        seen = json.loads(run.stdout.splitlines()[-1])
        self.assertEqual(seen["status"], 0, run.stderr)
        for name, display in seen["others"].items():
            with self.subTest(display=name):
                self.assertTrue(display["same_socket"], "the display's socket file was replaced or removed")
                self.assertTrue(display["answers"], "the display's socket no longer reaches its server")
                self.assertEqual(display["lock_after"], display["lock_before"], "its lock file was changed")
        self.assertEqual(seen["display"], ":102", "the helper took a number another display holds")
        self.assertEqual(seen["left"], [], "the helper left files of its own display behind")


def other_displays():
    """The inside of the test above, run in a mount namespace of its own; prints what it saw as JSON."""
    subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=1777", "other-displays", "/tmp"], check=True)
    os.mkdir("/tmp/.X11-unix")
    os.chmod("/tmp/.X11-unix", 0o1777)
    others = {}
    listeners = []
    for number, lock in [(0, True), (100, False)]:
        path = f"/tmp/.X11-unix/X{number}"
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        listener.bind(path)
        listener.listen(8)
        listeners.append(listener)
        if lock:
            pathlib.Path(f"/tmp/.X{number}-lock").write_text("%10d\n" % os.getpid())
        others[number] = {"inode": os.lstat(path).st_ino, "lock_before": read_or_none(f"/tmp/.X{number}-lock")}
    # In the fresh network namespace, :101's abstract socket is held while the helper starts (the bound
    # socket is handed down to it), as another server of that namespace would hold it.
    holder = ("import os, socket, sys\n"
              "s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)\n"
              "s.bind('\\0/tmp/.X11-unix/X101'); s.listen(1); s.set_inheritable(True)\n"
              "os.execv(sys.argv[1], sys.argv[1:])\n")
    run = subprocess.run(["unshare", "--net", sys.executable, "-c", holder, str(HELPER), "--", "sh", "-c",
                          "xdpyinfo >/dev/null && echo $DISPLAY"], capture_output=True, text=True,
                         timeout=WAIT_SECONDS)
    sys.stderr.write(run.stderr)
    seen = {"status": run.returncode, "display": run.stdout.strip(), "others": {}}
    for number, before in others.items():
        path = f"/tmp/.X11-unix/X{number}"
        try:
            same = os.lstat(path).st_ino == before["inode"]
        except FileNotFoundError:
            same = False
        client = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            client.connect(path)
            answers = True
        except OSError:
            answers = False
        finally:
            client.close()
        seen["others"][f":{number}"] = {"same_socket": same, "answers": answers, "lock_before": before["lock_before"],
                                        "lock_after": read_or_none(f"/tmp/.X{number}-lock")}
    seen["left"] = sorted(name for name in os.listdir("/tmp") + os.listdir("/tmp/.X11-unix")
                          if name.startswith((".X1", "X1")) and name not in (".X11-unix", "X100"))
    print(json.dumps(seen))
    return 0


def read_or_none(path):
    try:
        return pathlib.Path(path).read_text()
    except FileNotFoundError:
        return None


class TheServerEnds(unittest.TestCase):
    def test_with_the_command_however_it_ends(self):
        # The helper answers as the command ended: its status, or 128 + N for signal N. Each command
        # ends only once its input ends (wait() closes it), so the server is counted while it runs.
        for script, status in [("exit 0", 0), ("exit 3", 3), ("kill -KILL $$", 128 + 9), ("kill -SEGV $$", 128 + 11)]:
            with self.subTest(script=script):
                run = Started(f"read -r _; {script}").ready()
                self.assertEqual(len(run.servers), 1)
                self.assertEqual(run.wait(), status)
                self.assertEqual(servers_of(run.auth), [])
                self.assertFalse(os.path.exists(os.path.dirname(run.auth)))
                self.assertFalse(os.path.lexists(f"/tmp/.X{run.display[1:]}-lock"), "the display's lock file was left")

    def test_when_the_helper_is_told_to_stop_the_command_is_too(self):
        for signum in [signal.SIGTERM, signal.SIGINT, signal.SIGHUP]:
            with self.subTest(signal=signum.name):
                run = Started("exec sleep 1000").ready()
                group = group_of(run.command_pid)
                try:
                    run.proc.send_signal(signum)
                    self.assertEqual(run.wait(), -signum, "the helper ends by the signal it was sent")
                    self.assertGreaterEqual(len(group), 3)
                    self.assertTrue(all(wait_gone(pid) for pid in group), "the command or its bus outlived the helper")
                    self.assertEqual(servers_of(run.auth), [])
                    self.assertFalse(os.path.exists(os.path.dirname(run.auth)))
                finally:
                    kill_group(group)

    def test_when_the_helper_is_killed_outright(self):
        run = Started("exec sleep 1000").ready()
        group = group_of(run.command_pid)
        try:
            run.proc.kill()
            self.assertEqual(run.wait(), -signal.SIGKILL)
            self.assertTrue(all(wait_gone(pid) for pid in run.servers), "the server outlived its helper")
            self.assertFalse(os.path.exists(f"/tmp/.X11-unix/X{run.display[1:]}"), "the server left its socket")
        finally:
            # Nothing is left to stop the command nor to remove the run's files (the lock file of its
            # number among them, which X servers take as stale once its process has gone): they go here.
            kill_group(group)
            shutil.rmtree(os.path.dirname(run.auth), ignore_errors=True)
            with contextlib.suppress(FileNotFoundError):
                os.unlink(f"/tmp/.X{run.display[1:]}-lock")


if __name__ == "__main__":
    if sys.argv[1:] == ["--other-displays"]:
        sys.exit(other_displays())
    unittest.main()
