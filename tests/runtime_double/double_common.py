"""What the runtime stand-in's programs share: the scenario and the journal.

The scenario is a JSON object in the file named by the variable VOSTREL_DOUBLE_SCENARIO (the
shell's cleaned environment keeps it). Keys:

  journal   path of the journal file (JSON lines; nothing is written without it)
  setup_service  the scenario handed to setup_service.serve() for port 18090 (its own keys)
  setup_journal  the setup service's journal (default: the journal above; its lines carry no
            "event" member)
  commands  an object from a command to its behaviour. A command is looked up by its words joined
            by single spaces ("stop --service voice-wake", "status --json", "node --version"),
            then by its first word ("stop", "update-health", "run", "node", "llama-server").

A behaviour is an object, every key optional:

  sleep         seconds to wait before anything is printed
  hang          true: never end (until killed)
  stdout        text printed as it is
  stdout_hex    bytes printed, given as hex (for output that is not UTF-8)
  stdout_bytes  that many bytes "x" printed (large output)
  stderr        text printed on standard error
  exit          the exit code (default 0)
  exit_after    for "run": end with "exit" this many seconds after the ports are up

The journal gets one JSON object a line: every command ("event": "command") with its argv, working
folder, process ids and whole environment; for "run" the secret line ("event": "secret"), the
ports ("event": "listening") and every request to them ("event": "request").
"""

import fcntl
import json
import os
import sys
import time

SCENARIO_VARIABLE = "VOSTREL_DOUBLE_SCENARIO"


def load_scenario():
    path = os.environ.get(SCENARIO_VARIABLE)
    if not path:
        return {}
    try:
        with open(path, "r", encoding="utf-8") as f:
            value = json.load(f)
    except (OSError, ValueError):
        return {}
    return value if isinstance(value, dict) else {}


def append_line(path, line):
    """Appends one line (a text without a line feed) to the file at `path` in one write of the whole
    line, so that writers in several processes and threads never mix their lines. A reader may
    still meet the end of a line being written; readers take only lines ended by a line feed."""
    data = (line + "\n").encode("utf-8")
    fd = os.open(path, os.O_WRONLY | os.O_APPEND | os.O_CREAT | os.O_CLOEXEC, 0o644)
    try:
        # The lock keeps a rare short write's rest next to its start.
        fcntl.flock(fd, fcntl.LOCK_EX)
        while data:
            data = data[os.write(fd, data):]
    finally:
        os.close(fd)


def journal(scenario, entry):
    path = scenario.get("journal")
    if not path:
        return
    entry = dict(entry)
    entry.setdefault("time", time.time())
    append_line(path, json.dumps(entry, sort_keys=True))


def behaviour(scenario, words):
    commands = scenario.get("commands") or {}
    if not isinstance(commands, dict):
        return {}
    joined = " ".join(words)
    if joined in commands and isinstance(commands[joined], dict):
        return commands[joined]
    if words and words[0] in commands and isinstance(commands[words[0]], dict):
        return commands[words[0]]
    return {}


def record_command(scenario, program, words):
    journal(scenario, {
        "event": "command",
        "program": program,
        "argv": words,
        "cwd": os.getcwd(),
        "pid": os.getpid(),
        "ppid": os.getppid(),
        "env": dict(os.environ),
    })


def sleep_forever():
    while True:
        time.sleep(3600)


def act(plan, default_stdout=""):
    """Sleeps, prints and exits as the behaviour says; never returns."""
    if plan.get("sleep"):
        time.sleep(float(plan["sleep"]))
    if plan.get("hang"):
        sleep_forever()
    if "stdout_hex" in plan:
        out = bytes.fromhex(plan["stdout_hex"])
    elif "stdout_bytes" in plan:
        out = b"x" * int(plan["stdout_bytes"])
    elif "stdout" in plan:
        out = plan["stdout"].encode("utf-8")
    else:
        out = default_stdout.encode("utf-8")
    if plan.get("stderr"):
        sys.stderr.write(plan["stderr"])
        sys.stderr.flush()
    sys.stdout.buffer.write(out)
    sys.stdout.buffer.flush()
    sys.exit(int(plan.get("exit", 0)))
