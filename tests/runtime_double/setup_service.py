"""The stand-in runtime's setup service: signed HTTP/1.1 on 127.0.0.1, one request per connection.

The shell signs every request with the wizard secret and believes an answer only when it carries
a digest over the request's nonce, the status code and the exact body. This module checks those
digests with Python's own hmac/hashlib, so it is an independent second implementation of the
protocol, and it can misbehave on purpose so that the shell's client meets every fault it must
survive.

    serve(secret, journal, scenario) -> SetupService

starts the service on a background thread (one thread per connection) and returns at once; call
``.shutdown()`` on the result to stop it, ``.port`` gives the port bound. ``secret`` is the wizard
secret as its 64-character hex text (its ASCII bytes are the key). ``journal`` is a file path (or
None): one JSON object per line for every connection, with the members "method", "path", "raw"
(the request bytes as text), "nonce", "ts", "verdict" ("ok", "bad_mac", "replay", "clock",
"forbidden_origin", "malformed", "bad_os_auth") and "answer" (what was sent: "state", "clock",
or the fault's name). ``scenario`` is a JSON object (a dict, or None for the defaults):

    "port"                  port to bind on 127.0.0.1 (default 18090; 0 picks a free one)
    "state"                 the state object answered for every path without a script of its own
                            (default {"step": "done", "lock": {"state": "open"}, "status_ok": true})
    "answers"               {path: [object, ...]}: successive answers of one path; the last repeats
    "clock_ms"              the service's clock in ms since 1970 (default: the real clock)
    "skew_ms"               largest accepted distance between "x-vostrel-ts" and the service's
                            clock (default 120000); beyond it the signed 401 clock answer is sent
    "origins"               accepted Origin texts (default ["vostr://localhost",
                            "http://vostr.localhost"]); a request without Origin is accepted
    "quick_unlock_key"      when given, "x-vostrel-os-auth" is checked on "/api/os-auth",
                            "/api/quick-unlock" and "/api/update/ready"; a valid proof on
                            "/api/quick-unlock" opens the lock
    "lock_on_window_hidden" a lock state text that "/api/window-hidden" puts into "state"
    "fault"                 one of "silent" (reads the request, sends nothing and keeps the
                            connection open until the client leaves), "close" (reads the request
                            and closes without a byte), "garbage", "wrong_mac", "upper_mac"
                            (the right digest in upper-case hex), "duplicate_mac" (a wrong digest
                            header, then the right one), "clock_always" (the signed clock answer to
                            every request), "oversize" (a signed body over 64 KiB), "no_content"
                            (a signed 204 without body), "unavailable" (a signed 503 carrying the
                            state)
    "fault_paths"           the paths the fault applies to (default: all)
    "fault_script"          faults taken one per verified request on the fault paths, before
                            "fault" applies; null in the list answers normally
    "answer_size"           pads signed 200 answers so the whole answer is exactly this many bytes
    "approve_ready_update"  true: the user approves every reported update at once, as on the
                            locked page (the lock stays as it is unless the next key changes it)
    "lock_on_update_ready"  a lock state text that a verified "/api/update/ready" puts into
                            "state" (the account locks while the update waits; with
                            "approve_ready_update" the approval is then made while locked)

"POST /api/update/ready" with {"version": V} stores V as "update"."version" of "state"; with
"approve_ready_update" also as "update"."approved".
"POST /api/os-auth" answers the service's "quick_asked": the member leaves "state".

Run alone: python3 setup_service.py --secret HEX --scenario FILE --journal FILE [--port N]
It prints "ready PORT" on standard output once it listens and serves until SIGTERM or SIGINT.
"""

import argparse
import hashlib
import hmac
import json
import signal
import socket
import socketserver
import sys
import threading
import time

import double_common

REQUEST_LABEL = "vostrel-wizard-req-v1"
ANSWER_LABEL = "vostrel-wizard-ans-v2"
QUICK_UNLOCK_LABEL = "vostrel-quick-unlock-v1"
DEFAULT_PORT = 18090
DEFAULT_ORIGINS = ["vostr://localhost", "http://vostr.localhost"]
DEFAULT_STATE = {"step": "done", "lock": {"state": "open"}, "status_ok": True}
PATHS = ("/api/gate", "/api/state", "/api/update/ready", "/api/os-auth", "/api/quick-unlock", "/api/window-hidden")
# The wizard page's calls: each answers the state (or the path's own script of answers).
WIZARD_PATHS = ("/api/signin/start", "/api/signin/open", "/api/signin/poll", "/api/enrol", "/api/tools/detect",
                "/api/tools/connect", "/api/finish", "/api/retry", "/api/cancel", "/api/setup/advance",
                "/api/setup/back", "/api/checks/run", "/api/launch", "/api/local/model", "/api/memory",
                "/api/memory/save", "/api/always-on/status", "/api/always-on/challenge", "/api/always-on/turn-on",
                "/api/always-on/auto-sign-in", "/api/quick-unlock/ask", "/api/set-up-again", "/api/update/install",
                "/api/update/later")
OS_AUTH_PATHS = ("/api/os-auth", "/api/quick-unlock", "/api/update/ready")
MAX_HEAD = 64 * 1024
MAX_BODY = 1024 * 1024
READ_TIMEOUT_S = 30
SILENT_HOLD_S = 120
REASONS = {200: "OK", 204: "No Content", 400: "Bad Request", 401: "Unauthorized", 403: "Forbidden", 404: "Not Found",
           503: "Service Unavailable"}


def mac(key, *parts):
    message = "\n".join(parts).encode("utf-8")
    return hmac.new(key, message, hashlib.sha256).hexdigest()


def request_mac(key, nonce, ts, method, path, content_type, body):
    return mac(key, REQUEST_LABEL, nonce, ts, method, path, content_type, hashlib.sha256(body).hexdigest())


def answer_mac(key, nonce, status, body_text):
    return mac(key, ANSWER_LABEL, nonce, str(status), body_text)


def os_auth_proof(key, nonce):
    return mac(key, QUICK_UNLOCK_LABEL, nonce)


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False, sort_keys=True)


class Request:
    def __init__(self):
        self.raw = b""
        self.method = ""
        self.path = ""
        self.headers = {}
        self.body = b""


def read_request(sock):
    """Reads one request; None when it is malformed or too large."""
    request = Request()
    data = b""
    while b"\r\n\r\n" not in data:
        if len(data) > MAX_HEAD:
            return None
        chunk = sock.recv(4096)
        if not chunk:
            return None
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    parts = lines[0].split(" ")
    if len(parts) != 3 or not parts[2].startswith("HTTP/1."):
        return None
    request.method, request.path = parts[0], parts[1]
    for line in lines[1:]:
        name, sep, value = line.partition(":")
        if not sep:
            return None
        request.headers.setdefault(name.strip().lower(), value.strip())
    length_text = request.headers.get("content-length", "0")
    if not length_text.isdigit() or int(length_text) > MAX_BODY:
        return None
    length = int(length_text)
    while len(rest) < length:
        chunk = sock.recv(min(65536, length - len(rest)))
        if not chunk:
            return None
        rest += chunk
    request.body = rest[:length]
    request.raw = head + b"\r\n\r\n" + request.body
    return request


class SetupService(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, secret, journal, scenario):
        self.key = secret.encode("ascii")
        self.journal_path = journal
        self.scenario = dict(scenario or {})
        self.lock = threading.Lock()
        self.nonces = set()
        self.state = json.loads(json.dumps(self.scenario.get("state", DEFAULT_STATE)))
        self.scripts = {path: list(answers) for path, answers in self.scenario.get("answers", {}).items()}
        self.fault_script = list(self.scenario.get("fault_script", []))
        quick_key = self.scenario.get("quick_unlock_key")
        self.quick_key = quick_key.encode("ascii") if quick_key else None
        self.thread = None
        super().__init__(("127.0.0.1", int(self.scenario.get("port", DEFAULT_PORT))), Handler)

    @property
    def port(self):
        return self.server_address[1]

    def now_ms(self):
        fixed = self.scenario.get("clock_ms")
        return int(fixed) if fixed is not None else int(time.time() * 1000)

    def note(self, entry):
        if not self.journal_path:
            return
        double_common.append_line(self.journal_path, json.dumps(entry, ensure_ascii=False))

    def fault_for(self, path):
        paths = self.scenario.get("fault_paths")
        if paths is not None and path not in paths:
            return None
        with self.lock:
            if self.fault_script:
                return self.fault_script.pop(0)
        return self.scenario.get("fault") or None

    def answer_state(self, request):
        """The state object for one verified request, after the request's own effect."""
        with self.lock:
            path = request.path
            if path == "/api/update/ready":
                try:
                    version = json.loads(request.body or b"{}").get("version")
                except (ValueError, AttributeError):
                    version = None
                if isinstance(version, str):
                    self.state.setdefault("update", {})["version"] = version
                    if self.scenario.get("approve_ready_update") is True:
                        self.state["update"]["approved"] = version
                    ready_lock = self.scenario.get("lock_on_update_ready")
                    if isinstance(ready_lock, str):
                        self.state.setdefault("lock", {})["state"] = ready_lock
            if path == "/api/os-auth":
                self.state.pop("quick_asked", None)
            if path == "/api/quick-unlock" and self.quick_key is not None:
                self.state.setdefault("lock", {})["state"] = "open"
            hidden_lock = self.scenario.get("lock_on_window_hidden")
            if path == "/api/window-hidden" and isinstance(hidden_lock, str):
                self.state.setdefault("lock", {})["state"] = hidden_lock
            script = self.scripts.get(path)
            if script:
                return script.pop(0) if len(script) > 1 else script[0]
            return json.loads(json.dumps(self.state))

    def start(self):
        # A short poll keeps shutdown() quick for the tests that start one service per case.
        self.thread = threading.Thread(target=self.serve_forever, kwargs={"poll_interval": 0.05},
                                       name="setup-service", daemon=True)
        self.thread.start()
        return self


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        service = self.server
        sock = self.request
        sock.settimeout(READ_TIMEOUT_S)
        entry = {"method": "", "path": "", "raw": "", "nonce": "", "ts": "", "verdict": "malformed", "answer": ""}
        try:
            request = read_request(sock)
        except OSError:
            request = None
        if request is None:
            service.note(entry)
            self.send(400, {"error": "malformed"}, None)
            return
        entry.update(method=request.method, path=request.path, raw=request.raw.decode("utf-8", "replace"))
        origin = request.headers.get("origin")
        if request.method == "OPTIONS":
            entry["verdict"] = "preflight"
            service.note(entry)
            self.send_preflight(origin)
            return
        nonce = request.headers.get("x-vostrel-nonce", "")
        ts = request.headers.get("x-vostrel-ts", "")
        entry.update(nonce=nonce, ts=ts)
        verdict = self.check(request, origin, nonce, ts)
        entry["verdict"] = verdict
        if verdict == "clock":
            entry["answer"] = "clock"
            service.note(entry)
            self.send_signed(401, {"error": "clock", "now": service.now_ms()}, nonce, origin)
            return
        if verdict != "ok":
            service.note(entry)
            self.send(403 if verdict == "forbidden_origin" else 401, {"error": verdict}, origin)
            return
        fault = service.fault_for(request.path)
        entry["answer"] = fault or "state"
        service.note(entry)
        if fault:
            self.misbehave(fault, request, nonce, origin)
            return
        if request.path not in PATHS + WIZARD_PATHS:
            self.send_signed(404, {"error": "not_found"}, nonce, origin)
            return
        self.send_signed(200, service.answer_state(request), nonce, origin)

    def check(self, request, origin, nonce, ts):
        service = self.server
        allowed = service.scenario.get("origins", DEFAULT_ORIGINS)
        if origin is not None and origin not in allowed:
            return "forbidden_origin"
        given = request.headers.get("x-vostrel-mac", "")
        if len(nonce) != 32 or not ts.isdigit():
            return "bad_mac"
        content_type = request.headers.get("content-type", "")
        expected = request_mac(service.key, nonce, ts, request.method, request.path, content_type, request.body)
        if not hmac.compare_digest(given.encode("latin-1"), expected.encode("ascii")):
            return "bad_mac"
        if service.quick_key is not None and request.path in OS_AUTH_PATHS:
            proof = request.headers.get("x-vostrel-os-auth", "")
            if not hmac.compare_digest(proof.encode("latin-1"), os_auth_proof(service.quick_key, nonce).encode("ascii")):
                return "bad_os_auth"
        with service.lock:
            if nonce in service.nonces:
                return "replay"
            service.nonces.add(nonce)
        if abs(int(ts) - service.now_ms()) > int(service.scenario.get("skew_ms", 120000)):
            return "clock"
        return "ok"

    def misbehave(self, fault, request, nonce, origin):
        service = self.server
        state = service.answer_state(request)
        if fault == "silent":
            self.hold_open()
        elif fault == "close":
            return
        elif fault == "garbage":
            self.request.sendall(b"\x16\x03\x01 this is not an answer \xff\xfe\r\n\r\n{[")
        elif fault == "wrong_mac":
            self.send_signed(200, state, nonce, origin, mac_lines=["0" * 64])
        elif fault == "upper_mac":
            right = answer_mac(service.key, nonce, 200, compact(state))
            self.send_signed(200, state, nonce, origin, mac_lines=[right.upper()])
        elif fault == "duplicate_mac":
            right = answer_mac(service.key, nonce, 200, compact(state))
            self.send_signed(200, state, nonce, origin, mac_lines=["f" * 64, right])
        elif fault == "clock_always":
            self.send_signed(401, {"error": "clock", "now": service.now_ms()}, nonce, origin)
        elif fault == "oversize":
            padded = dict(state, pad="x" * (70 * 1024))
            self.send_signed(200, padded, nonce, origin)
        elif fault == "no_content":
            self.send_signed(204, None, nonce, origin)
        elif fault == "unavailable":
            self.send_signed(503, state, nonce, origin)
        else:
            self.send(500, {"error": "unknown fault"}, origin)

    def hold_open(self):
        deadline = time.monotonic() + SILENT_HOLD_S
        self.request.settimeout(1)
        while time.monotonic() < deadline:
            try:
                if not self.request.recv(4096):
                    return
            except socket.timeout:
                continue
            except OSError:
                return

    def cors_lines(self, origin):
        allowed = self.server.scenario.get("origins", DEFAULT_ORIGINS)
        if origin is None or origin not in allowed:
            return []
        return ["Access-Control-Allow-Origin: " + origin, "Access-Control-Expose-Headers: x-vostrel-mac", "Vary: Origin"]

    def send_preflight(self, origin):
        lines = self.cors_lines(origin)
        if lines:
            lines += ["Access-Control-Allow-Methods: GET, POST",
                      "Access-Control-Allow-Headers: content-type, x-vostrel-nonce, x-vostrel-ts, x-vostrel-mac, x-vostrel-os-auth",
                      "Access-Control-Max-Age: 600"]
        self.write(204 if lines else 403, lines, b"")

    def send(self, status, value, origin):
        body = compact(value).encode("utf-8")
        self.write(status, ["Content-Type: application/json"] + self.cors_lines(origin), body)

    def send_signed(self, status, value, nonce, origin, mac_lines=None):
        service = self.server
        text = "" if value is None else compact(value)
        size = service.scenario.get("answer_size")
        if status == 200 and isinstance(size, int) and isinstance(value, dict):
            text = self.padded_to(value, nonce, origin, size)
        lines = ["Content-Type: application/json"] if value is not None else []
        macs = mac_lines if mac_lines is not None else [answer_mac(service.key, nonce, status, text)]
        lines += ["x-vostrel-mac: " + m for m in macs] + self.cors_lines(origin)
        self.write(status, lines, text.encode("utf-8"))

    def padded_to(self, value, nonce, origin, size):
        """The body text whose whole answer comes to exactly size bytes (as near as it can)."""
        pad = 0
        for _ in range(8):
            text = compact(dict(value, pad="x" * pad))
            macs = ["x-vostrel-mac: " + answer_mac(self.server.key, nonce, 200, text)]
            total = len(self.head_bytes(200, ["Content-Type: application/json"] + macs + self.cors_lines(origin),
                                        len(text.encode("utf-8")))) + len(text.encode("utf-8"))
            if total == size:
                break
            pad = max(0, pad + size - total)
        return text

    def head_bytes(self, status, lines, length):
        head = ["HTTP/1.1 %d %s" % (status, REASONS.get(status, "Error"))] + lines
        if status != 204:
            head.append("Content-Length: %d" % length)
        head.append("Connection: close")
        return ("\r\n".join(head) + "\r\n\r\n").encode("utf-8")

    def write(self, status, lines, body):
        try:
            self.request.sendall(self.head_bytes(status, lines, len(body)) + body)
        except OSError:
            pass


def serve(secret, journal, scenario):
    """Starts the setup service on a background thread and returns it (see the module text)."""
    return SetupService(secret, journal, scenario).start()


def main(argv=None):
    parser = argparse.ArgumentParser(description="stand-in setup service")
    parser.add_argument("--secret", required=True)
    parser.add_argument("--scenario")
    parser.add_argument("--journal")
    parser.add_argument("--port", type=int)
    args = parser.parse_args(argv)
    scenario = {}
    if args.scenario:
        with open(args.scenario, encoding="utf-8") as f:
            scenario = json.load(f)
    if args.port is not None:
        scenario["port"] = args.port
    service = serve(args.secret, args.journal, scenario)
    stop = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: stop.set())
    signal.signal(signal.SIGINT, lambda *_: stop.set())
    print("ready %d" % service.port, flush=True)
    stop.wait()
    service.shutdown()
    service.server_close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
