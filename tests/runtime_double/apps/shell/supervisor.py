"""The runtime's supervisor, as the shell drives it: a stand-in for tests.

    python -m apps.shell.supervisor --root ROOT run --wizard-secret-stdin --parent-pid PID
    python -m apps.shell.supervisor --root ROOT stop [--service voice-wake]
    python -m apps.shell.supervisor --root ROOT status --json
    python -m apps.shell.supervisor --root ROOT update-health --version V [--wait N] [--mark-bad]

"run" reads the secret line from standard input, serves 127.0.0.1 on 18090 (through the module
setup_service beside this tree when it is there, otherwise a plain placeholder), 8787, 5173, 5174
and 5175, each in a thread of this one process, and ends when its parent is gone. The other
commands only answer. What each command prints and how it ends is scripted by the scenario; see
double_common.py for its keys and for the journal, and STATUS_PRESETS for the named answers of
"status --json" (the scenario's "status").

With the scenario's "update_status" true, "update-health" also keeps the runtime's members of
"update-status.json" in the app-data folder (the folder above ROOT), as the runtime does: a version
it accepts (exit 0) becomes "state" "confirmed", "version" and "running"; "--mark-bad" makes the
state "rolled-back" and adds the version to "bad_versions". Other members stay as found.

The update state that "status --json" reports ("update"."state") is the scenario's "update_state"
when it gives one; otherwise, as the runtime does, the "state" of "update-status.json" in the
app-data folder, and "baseline" while there is none (a fresh install that was never updated).
"""

import argparse
import http.server
import json
import os
import signal
import sys
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
if ROOT not in sys.path:
    sys.path.insert(0, ROOT)

import double_common  # noqa: E402

SETUP_PORT = 18090
GATEWAY_PORT = 8787
UI_PORTS = (5173, 5174, 5175)
BODY_CAP = 1 << 20

# What "status --json" prints unless the scenario says otherwise: every service healthy. The shell
# reads "healthy" of assistant-ui, control-center, accounts-ui, voice-wake and ui-gateway, and
# "update"."state" ("applied", "rolled-back" or "confirmed"), which update_state() adds.
DEFAULT_STATUS = {
    "services": {
        "assistant-ui": {"healthy": True, "port": 5173},
        "control-center": {"healthy": True, "port": 5174},
        "accounts-ui": {"healthy": True, "port": 5175},
        "ui-gateway": {"healthy": True, "port": GATEWAY_PORT},
        "setup": {"healthy": True, "port": SETUP_PORT},
        "voice-wake": {"healthy": True},
    },
}


# Answers of "status --json" by name, chosen with the scenario's "status": one name, or a list
# of names taken one per call (the last one repeats). "failing" ends with 1 and prints nothing;
# "slow" answers healthy after 30 s, past the shell's 20 s limit.
DEGRADED_STATUS = {
    "services": {
        "assistant-ui": {"healthy": True, "port": 5173},
        "control-center": {"healthy": False, "running": False, "port": 5174},
        "accounts-ui": {"healthy": True, "port": 5175},
        "ui-gateway": {"healthy": True, "port": GATEWAY_PORT},
        "setup": {"healthy": True, "port": SETUP_PORT},
        "voice-wake": {"healthy": False, "running": True, "pid": 4242, "violation": ["microphone"]},
    },
}
STATUS_PRESETS = {
    "healthy": {"services": DEFAULT_STATUS},
    "degraded": {"services": DEGRADED_STATUS},
    "failing": {"exit": 1, "stderr": "status: the runtime does not answer\n"},
    "slow": {"sleep": 30, "services": DEFAULT_STATUS},
}


def update_record_path(args):
    """The runtime's update record: "update-status.json" in the folder above the runtime folder."""
    return os.path.join(os.path.dirname(os.path.abspath(args.root)), "update-status.json")


def update_state(args, scenario):
    """The scenario's "update_state", else the state of the runtime's update record, else "baseline"."""
    chosen = scenario.get("update_state")
    if chosen is not None:
        return chosen
    try:
        with open(update_record_path(args), encoding="utf-8") as f:
            record = json.load(f)
    except (OSError, ValueError):
        return "baseline"
    return record.get("state", "baseline") if isinstance(record, dict) else "baseline"


def status_text(args, scenario, services):
    answer = dict(services, update={"state": update_state(args, scenario)})
    return json.dumps(answer, sort_keys=True) + "\n"


def status_calls(scenario):
    """How many "status" commands the journal holds, this one included."""
    path = scenario.get("journal")
    if not path:
        return 1
    count = 0
    with open(path, "r", encoding="utf-8") as f:
        for line in f:
            try:
                entry = json.loads(line)
            except ValueError:
                continue
            if entry.get("event") == "command" and entry.get("program") == "supervisor" and "status" in entry.get("argv", []):
                count += 1
    return max(count, 1)


def status_plan(args, scenario, command_words):
    chosen = scenario.get("status")
    if isinstance(chosen, list) and chosen:
        chosen = chosen[min(status_calls(scenario), len(chosen)) - 1]
    if isinstance(chosen, str) and chosen in STATUS_PRESETS:
        plan = dict(STATUS_PRESETS[chosen])
        if "services" in plan:
            plan["stdout"] = status_text(args, scenario, plan.pop("services"))
        return plan
    return double_common.behaviour(scenario, command_words)


def parse(argv):
    parser = argparse.ArgumentParser(prog="apps.shell.supervisor")
    parser.add_argument("--root", required=True)
    sub = parser.add_subparsers(dest="command", required=True)
    run = sub.add_parser("run")
    run.add_argument("--wizard-secret-stdin", action="store_true")
    run.add_argument("--parent-pid", type=int, required=True)
    stop = sub.add_parser("stop")
    stop.add_argument("--service")
    status = sub.add_parser("status")
    status.add_argument("--json", action="store_true")
    health = sub.add_parser("update-health")
    health.add_argument("--version", required=True)
    health.add_argument("--wait", type=int)
    health.add_argument("--mark-bad", action="store_true")
    return parser.parse_args(argv)


def placeholder_handler(scenario, port):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def answer(self):
            length = int(self.headers.get("Content-Length") or 0)
            body = self.rfile.read(min(length, BODY_CAP)) if length > 0 else b""
            double_common.journal(scenario, {
                "event": "request",
                "port": port,
                "method": self.command,
                "path": self.path,
                "headers": [[k, v] for k, v in self.headers.items()],
                "body": body.decode("utf-8", "replace"),
            })
            reply = json.dumps({"ok": True, "port": port}).encode("utf-8")
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(reply)))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(reply)
            self.close_connection = True

        do_GET = answer
        do_POST = answer
        do_PUT = answer
        do_DELETE = answer

    return Handler


def serve_placeholder(scenario, port):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", port), placeholder_handler(scenario, port))
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, name="port-%d" % port, daemon=True).start()
    return server


def serve_setup(scenario, secret):
    """18090 through the setup service's own module when it is there (it returns once it listens)."""
    try:
        import setup_service
    except ImportError:
        return serve_placeholder(scenario, SETUP_PORT)
    journal_path = scenario.get("setup_journal") or scenario.get("journal")
    return setup_service.serve(secret, journal_path, scenario.get("setup_service") or {})


def write_proof_key(scenario):
    """The runtime's proof key in "secrets/vostrel.env" of the app-data folder; the key it serves with."""
    key = scenario.get("proof_key")
    if key is False:
        return None
    if not isinstance(key, str):
        key = os.urandom(24).hex()
    data_dir = os.environ.get("VOSTREL_DATA_DIR")
    if data_dir:
        folder = os.path.join(data_dir, "secrets")
        os.makedirs(folder, exist_ok=True)
        temporary = os.path.join(folder, "vostrel.env.%d.tmp" % os.getpid())
        with open(temporary, "w", encoding="utf-8") as f:
            f.write("VOSTREL_GATEWAY_HOST=127.0.0.1\nVOSTREL_SIDECAR_PROOF=%s\n" % key)
        os.replace(temporary, os.path.join(folder, "vostrel.env"))
    return key


def serve_loopback(scenario, key):
    """8787 and the three interfaces through the module loopback_ui when it is there."""
    try:
        import loopback_ui
    except ImportError:
        return [serve_placeholder(scenario, port) for port in (GATEWAY_PORT,) + UI_PORTS]
    loopback = dict(scenario.get("loopback") or {})
    data_dir = os.environ.get("VOSTREL_DATA_DIR")
    if data_dir and "ui_secret" not in loopback:
        loopback.setdefault("ui_secret_file", os.path.join(data_dir, "secrets", "ui-secret"))
    return loopback_ui.serve(key or "", scenario.get("journal"), loopback)


def parent_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


def command_run(args, scenario):
    line = sys.stdin.readline() if args.wizard_secret_stdin else ""
    rest = sys.stdin.read() if args.wizard_secret_stdin else ""
    secret_line = line[:-1] if line.endswith("\n") else line
    double_common.journal(scenario, {
        "event": "secret",
        "line": secret_line,
        "terminated": line.endswith("\n"),
        "after": rest,
    })
    wizard_secret = secret_line.split(".", 1)[0]

    key = write_proof_key(scenario)
    listening, failed = [], {}
    try:
        serve_setup(scenario, wizard_secret)
        listening.append(SETUP_PORT)
    except Exception as error:
        failed[str(SETUP_PORT)] = str(error)
    try:
        serve_loopback(scenario, key)
        listening.extend((GATEWAY_PORT,) + UI_PORTS)
    except Exception as error:
        for port in (GATEWAY_PORT,) + UI_PORTS:
            failed[str(port)] = str(error)
    double_common.journal(scenario, {"event": "listening", "ports": listening, "failed": failed, "pid": os.getpid()})

    plan = double_common.behaviour(scenario, ["run"])
    started = time.monotonic()
    exit_after = plan.get("exit_after")
    while True:
        if os.getppid() != args.parent_pid or not parent_alive(args.parent_pid):
            double_common.journal(scenario, {"event": "parent-gone", "pid": os.getpid()})
            os._exit(0)
        if exit_after is not None and time.monotonic() - started >= float(exit_after):
            double_common.journal(scenario, {"event": "exit", "pid": os.getpid()})
            os._exit(int(plan.get("exit", 0)))
        time.sleep(0.1)


def keep_update_status(args, scenario, accepted):
    if scenario.get("update_status") is not True:
        return
    path = update_record_path(args)
    try:
        with open(path, encoding="utf-8") as f:
            record = json.load(f)
    except (OSError, ValueError):
        record = None
    if not isinstance(record, dict):
        record = {"attempts": 0, "running": "baseline", "state": "baseline", "version": None}
    if args.mark_bad:
        record["state"] = "rolled-back"
        bad = [v for v in record.get("bad_versions") or [] if isinstance(v, str)]
        if args.version not in bad:
            bad.append(args.version)
        record["bad_versions"] = bad[-20:]
    elif accepted:
        record.update(state="confirmed", version=args.version, running=args.version)
    else:
        return
    tmp = f"{path}.{os.getpid()}.tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump(record, f, sort_keys=True, separators=(",", ":"))
    os.replace(tmp, path)


def main():
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    words = sys.argv[1:]
    args = parse(words)
    scenario = double_common.load_scenario()
    command_words = words[words.index(args.command):] if args.command in words else [args.command]
    double_common.record_command(scenario, "supervisor", words)
    if args.command == "run":
        command_run(args, scenario)
        return
    if args.command == "status":
        double_common.act(status_plan(args, scenario, command_words), status_text(args, scenario, DEFAULT_STATUS))
    plan = double_common.behaviour(scenario, command_words)
    if args.command == "update-health" and not plan.get("hang"):
        keep_update_status(args, scenario, int(plan.get("exit", 0)) == 0)
    double_common.act(plan, "")


main()
