#!/usr/bin/python3
"""Runs one command on a virtual X display of its own with a session bus of its own:

    scripts/virtual-display.py [--screen WIDTHxHEIGHT[xDEPTH]] [--] command [args...]

The screen is 1280x1024 at depth 24 unless given. It lets in only clients holding a cookie made for
this run (XAUTHORITY names its file).

The display number is one whose socket file (/tmp/.X11-unix/XN) and lock file (/tmp/.XN-lock) are
both free: the helper takes the lock file itself (created exclusively, holding its own process id,
as X servers write theirs), so no other server starts on that number, and starts Xvfb on it,
which writes the number once it takes connections (-displayfd). A server of another network
namespace may hold the same number's abstract socket unseen; one of this namespace makes the start
fail, and the next free number is tried. So the server never replaces or removes a socket or lock
file it did not make (an X server given a number whose abstract socket is free unlinks a socket
file of that number, and in a network namespace of its own every abstract socket is free), and any
number of these may start at the same moment. Its lock file goes when the server has ended.
tests/netns-run gives a namespace's servers a socket folder of their own as well.

The command runs under dbus-run-session with DISPLAY and XAUTHORITY set and a runtime folder of its
own (XDG_RUNTIME_DIR), in a process group of its own: a SIGTERM, SIGINT or SIGHUP sent to this
helper goes to that group, and what is left in the group when the command ends gets SIGTERM.
However the command ends, the server is stopped, and the helper ends as the command did (its exit
status, or 128 + N for signal N; a signal sent to the helper ends the helper by that signal).
Should the helper itself be killed outright, the kernel sends the server SIGTERM (its
parent-death signal).
"""
import os
import re
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time

USAGE = "usage: virtual-display.py [--screen WIDTHxHEIGHT[xDEPTH]] [--] command [args...]"
START_SECONDS = 60  # a loaded machine with dozens of servers starting at once stays well within this
STOP_SECONDS = 10
FIRST_DISPLAY = 100  # clear of the numbers a person's own displays and remote logins take
LAST_DISPLAY = 4999
SOCKET_FOLDER = "/tmp/.X11-unix"
# A server whose abstract socket another server of this network namespace holds (with no socket or lock
# file to tell) ends at once saying so; the start then tries the next free number, this many times.
SOCKET_TAKEN = "Cannot establish any listening sockets"
START_TRIES = 20
FORWARDED = (signal.SIGTERM, signal.SIGINT, signal.SIGHUP)


def fail(message):
    print(f"virtual-display: {message}", file=sys.stderr)
    return 125


def parse(args):
    """Answers (screen, command) or raises ValueError."""
    screen = "1280x1024x24"
    if args and args[0].startswith("--screen"):
        if args[0] == "--screen":
            if len(args) < 2:
                raise ValueError("--screen needs a size")
            screen, args = args[1], args[2:]
        else:
            screen, args = args[0].removeprefix("--screen="), args[1:]
        if not re.fullmatch(r"[1-9][0-9]*x[1-9][0-9]*(x[1-9][0-9]*)?", screen):
            raise ValueError(f"not a screen size: {screen}")
        if screen.count("x") == 1:
            screen += "x24"
    if args and args[0] == "--":
        args = args[1:]
    if not args:
        raise ValueError("no command")
    return screen, args


def write_cookie(path):
    """One MIT-MAGIC-COOKIE-1 entry for any address and display number (Xauthority format)."""
    name, cookie = b"MIT-MAGIC-COOKIE-1", os.urandom(16)
    entry = struct.pack(">HHH", 0xFFFF, 0, 0) + struct.pack(">H", len(name)) + name
    entry += struct.pack(">H", len(cookie)) + cookie
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    with os.fdopen(fd, "wb") as f:
        f.write(entry)


def read_display(fd, woken):
    """The number the server writes once it takes connections, or None: "ended" if the server ended
    before, "slow" if it took too long, "signal" if a signal came (`woken` turns readable)."""
    data = b""
    deadline = time.monotonic() + START_SECONDS
    while not data.endswith(b"\n"):
        left = deadline - time.monotonic()
        ready = select.select([fd, woken], [], [], left)[0] if left > 0 else []
        if fd not in ready:
            return None, "signal" if woken in ready else "slow"
        chunk = os.read(fd, 32)
        if not chunk:
            return None, "ended"
        data += chunk
    number = data.strip().decode("ascii", "replace")
    return (number, None) if number.isdigit() else (None, "ended")


def lock_path(number):
    return f"/tmp/.X{number}-lock"


def claim_number(first):
    """The first number from `first` on whose socket and lock files are both free, with its lock file
    made by this process (the X servers' form: the process id in ten columns and a line feed), or
    None when every number is taken."""
    for number in range(first, LAST_DISPLAY + 1):
        try:
            fd = os.open(lock_path(number), os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o444)
        except FileExistsError:
            continue
        try:
            os.write(fd, b"%10d\n" % os.getpid())
        finally:
            os.close(fd)
        if os.path.lexists(os.path.join(SOCKET_FOLDER, f"X{number}")):
            # A server without a lock file has the number (one started with -displayfd makes none).
            release_number(number)
            continue
        return number
    return None


def release_number(number):
    """Removes the lock file of `number` when it is still the one this process made."""
    path = lock_path(number)
    try:
        with open(path, "rb") as f:
            mine = f.read() == b"%10d\n" % os.getpid()
        if mine:
            os.unlink(path)
    except OSError:
        pass


def stop(server):
    if server.poll() is None:
        server.terminate()
        try:
            server.wait(STOP_SECONDS)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()


def main(argv):
    try:
        screen, command = parse(argv)
    except ValueError as e:
        print(f"virtual-display: {e}\n{USAGE}", file=sys.stderr)
        return 2

    child = None
    received = []

    def forward(signum):
        try:
            os.killpg(child.pid, signum)
        except ProcessLookupError:
            pass

    def on_signal(signum, _frame):
        received.append(signum)
        if child is not None:
            forward(signum)

    # A signal before the command runs ends the start: the wait for the server wakes through this pipe.
    woken, wake = os.pipe()
    os.set_blocking(wake, False)
    signal.set_wakeup_fd(wake)
    for signum in FORWARDED:
        signal.signal(signum, on_signal)

    work = tempfile.mkdtemp(prefix="virtual-display-")
    server = None
    claimed = None  # the display number whose lock file this process made
    try:
        auth = os.path.join(work, "Xauthority")
        write_cookie(auth)
        log_path = os.path.join(work, "Xvfb.log")
        first = FIRST_DISPLAY
        for _ in range(START_TRIES):
            number = claim_number(first)
            if number is None:
                return fail(f"no display number from {FIRST_DISPLAY} to {LAST_DISPLAY} is free")
            claimed = number
            ready_r, ready_w = os.pipe()
            with open(log_path, "wb") as log:
                # Its own process group: a Ctrl-C at a terminal reaches the command, not the server.
                server = subprocess.Popen(
                    ["setpriv", "--pdeathsig", "TERM", "Xvfb", f":{number}", "-displayfd", str(ready_w), "-screen",
                     "0", screen, "-nolisten", "tcp", "-auth", auth],
                    pass_fds=(ready_w,), stdin=subprocess.DEVNULL, stdout=log, stderr=log, process_group=0)
            os.close(ready_w)
            try:
                answer, why = read_display(ready_r, woken)
            finally:
                os.close(ready_r)
            if received:
                return 128 + received[0]
            if answer is not None:
                break
            with open(log_path, encoding="utf-8", errors="replace") as f:
                server_log = f.read().strip()
            if why == "slow":
                return fail(f"Xvfb gave no display within {START_SECONDS} s" + (f":\n{server_log}" if server_log else ""))
            ended = server.wait()
            server = None
            release_number(number)
            claimed = None
            if SOCKET_TAKEN not in server_log:
                return fail(f"Xvfb ended with {ended}" + (f":\n{server_log}" if server_log else ""))
            first = number + 1
        else:
            return fail(f"Xvfb found no free display in {START_TRIES} tries")

        # A runtime folder of its own: the toolkit's accessibility bus names its socket there after the
        # display number, which a display in another network namespace may share.
        runtime = os.path.join(work, "runtime")
        os.mkdir(runtime, 0o700)
        env = dict(os.environ, DISPLAY=f":{number}", XAUTHORITY=auth, XDG_RUNTIME_DIR=runtime)
        probe = subprocess.run(["xdpyinfo"], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE, text=True)
        if probe.returncode != 0:
            return fail(f"display :{number} does not answer: {probe.stderr.strip()}")
        if received:
            return 128 + received[0]

        child = subprocess.Popen(["dbus-run-session", "--", *command], env=env, process_group=0)
        if received:  # came while the command was being started
            forward(received[0])
        status = child.wait()
        # What the command left in its group goes with it: after a signal that is its session bus, which
        # dbus-run-session stops only when its command ends first (and SIGHUP only makes it reload).
        forward(signal.SIGTERM)
        if server.poll() is not None:
            with open(log_path, encoding="utf-8", errors="replace") as f:
                print(f"virtual-display: Xvfb on :{number} ended with {server.returncode} while the command ran:\n"
                      f"{f.read().strip()}", file=sys.stderr)
        return status if status >= 0 else 128 - status
    except FileNotFoundError as e:
        return fail(f"{e.filename} is missing (scripts/install-deps.sh installs it)")
    finally:
        if server is not None:
            stop(server)
        if claimed is not None:
            release_number(claimed)
        shutil.rmtree(work, ignore_errors=True)
        if received:
            # End as the signal would have ended us, so the caller sees the same.
            signal.signal(received[0], signal.SIG_DFL)
            os.kill(os.getpid(), received[0])


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
