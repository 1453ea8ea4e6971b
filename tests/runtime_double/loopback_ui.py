"""The stand-in runtime's gateway and loopback interfaces: 127.0.0.1:8787 and 5173-5175.

Each server answers, one request per connection:

    GET /sidecar-proof?nonce=N&peer   the proof: the lower-case hex HMAC-SHA-256, keyed with the proof
                                      key, over "127.0.0.1:{port}:{N}:{the client's own port}", in a
                                      small JSON body {"proof": MAC}
    GET /ui-activity                  {"idle_seconds": I, "minutes": M} when the request carries the
                                      cookie "vostrel_ui" with the UI secret; 401 otherwise
    GET /__vostrel/keepalive          a WebSocket that stays open until the server stops
    GET / (the interfaces)            a page titled "Vostrel" naming the interface, light on dark
    anything else                     {"ok": true, "port": P}

The MAC is computed here with Python's own hmac, an implementation independent of the shell's.

    serve(key, journal, scenario) -> LoopbackServers

starts the servers on background threads and returns once they listen; ``.shutdown()`` stops them
(open keepalive sockets are closed). ``key`` is the proof key text (its UTF-8 bytes are the HMAC
key). ``journal`` is a file path (or None): one JSON object a line per request, with "port",
"path", "cookie" (the value of "vostrel_ui" in the request's Cookie header, or null) and "mode".
``scenario`` (a dict, or None) may hold:

    "ports"        the ports to serve (default [8787, 5173, 5174, 5175])
    "ui_secret"    the cookie value "/ui-activity" accepts (default: the file "ui-secret" named by
                   "ui_secret_file", else the variable VOSTREL_UI_SECRET)
    "ui_secret_file"  path of a file holding the accepted UI secret; read at every request
    "activity"     {"idle_seconds": I, "minutes": M} (default {"idle_seconds": 0, "minutes": 0})
    "modes"        {port: mode}: how that port answers "/sidecar-proof" (default "proper")
    "late_s"       the delay of the mode "late" (default 1.5)

The modes, each an impostor or a fault the shell must survive:

    proper     the right MAC
    silent     reads the request and never answers (the connection stays open)
    no_mac     a 200 answer without any MAC
    late       the right MAC after "late_s" seconds
    split      the right MAC in two writes, the second after a short pause
    upper      the right MAC in upper-case hex
    junk       more than 5 KiB of filler, then the right MAC
    wrong_key  a MAC keyed with another key

Run alone: python3 loopback_ui.py --key KEY [--scenario FILE] [--journal FILE]
It prints "ready" on standard output once every port listens and serves until SIGTERM or SIGINT.
"""

import argparse
import base64
import hashlib
import hmac
import json
import os
import signal
import socket
import socketserver
import sys
import threading
import time
import urllib.parse

import double_common

GATEWAY_PORT = 8787
UI_PORTS = (5173, 5174, 5175)
MODES = ("proper", "silent", "no_mac", "late", "split", "upper", "junk", "wrong_key")
WS_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
MAX_HEAD = 64 * 1024
UI_NAMES = {5173: "assistant-ui", 5174: "control-center", 5175: "accounts-ui"}
# Light text on the shell's near-black window, so a screenshot shows what the window holds.
PAGE = """<!doctype html><html><head><meta charset="utf-8"><title>Vostrel</title>
<meta name="color-scheme" content="dark"><style>
html, body { margin: 0; min-height: 100%; background: #01060c; color: #d5e6ee;
  font: 16px/1.5 system-ui, sans-serif; }
main { max-width: 40em; margin: 15vh auto 0; padding: 0 24px; }
h1 { margin: 0 0 8px; color: #f2fbff; font-size: 28px; font-weight: 600; }
p { margin: 0; color: #9fc3cf; }
</style></head>
<body><main><h1>Vostrel</h1><p>The stand-in runtime's {name}, on port {port}</p></main></body></html>
"""


def interface_page(port):
    return PAGE.replace("{name}", UI_NAMES.get(port, "interface")).replace("{port}", str(port)).encode("utf-8")


def proof_mac(key, port, nonce, peer_port):
    message = "127.0.0.1:%d:%s:%d" % (port, nonce, peer_port)
    return hmac.new(key.encode("utf-8"), message.encode("utf-8"), hashlib.sha256).hexdigest()


def cookie_value(headers, name):
    for value in headers.get("cookie", []):
        for part in value.split(";"):
            key, _, text = part.strip().partition("=")
            if key == name:
                return text
    return None


def read_head(sock):
    data = b""
    while b"\r\n\r\n" not in data:
        if len(data) > MAX_HEAD:
            return None
        piece = sock.recv(4096)
        if not piece:
            return None
        data += piece
    head = data.split(b"\r\n\r\n", 1)[0].decode("latin-1")
    lines = head.split("\r\n")
    parts = lines[0].split(" ")
    if len(parts) != 3:
        return None
    headers = {}
    for line in lines[1:]:
        name, _, value = line.partition(":")
        headers.setdefault(name.strip().lower(), []).append(value.strip())
    return parts[0], parts[1], headers


def answer(sock, status, reason, body, content_type="application/json", extra=()):
    head = "HTTP/1.1 %d %s\r\nContent-Type: %s\r\nContent-Length: %d\r\nConnection: close\r\n" % (
        status, reason, content_type, len(body))
    for name, value in extra:
        head += "%s: %s\r\n" % (name, value)
    sock.sendall(head.encode("latin-1") + b"\r\n" + body)


class LoopbackServers:
    def __init__(self, key, journal_path, scenario):
        self.key = key
        self.journal_path = journal_path
        self.scenario = scenario or {}
        self.stopping = threading.Event()
        self.lock = threading.Lock()
        self.open_sockets = set()
        self.servers = []
        for port in self.scenario.get("ports", [GATEWAY_PORT] + list(UI_PORTS)):
            self.servers.append(self._listen(int(port)))

    def _listen(self, port):
        owner = self

        class Handler(socketserver.BaseRequestHandler):
            def handle(self):
                owner._serve(self.request, port)

        class Server(socketserver.ThreadingTCPServer):
            allow_reuse_address = True
            daemon_threads = True

        server = Server(("127.0.0.1", port), Handler)
        threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05}, name="port-%d" % port,
                         daemon=True).start()
        return server

    def mode(self, port):
        modes = self.scenario.get("modes") or {}
        return modes.get(str(port), "proper")

    def ui_secret(self):
        if "ui_secret" in self.scenario:
            return self.scenario["ui_secret"]
        path = self.scenario.get("ui_secret_file")
        if path:
            try:
                with open(path, "r", encoding="utf-8") as f:
                    return f.read()
            except OSError:
                pass
        return os.environ.get("VOSTREL_UI_SECRET")

    def journal(self, entry):
        if not self.journal_path:
            return
        double_common.append_line(self.journal_path, json.dumps(entry, sort_keys=True))

    def _serve(self, sock, port):
        with self.lock:
            self.open_sockets.add(sock)
        try:
            request = read_head(sock)
            if request is None:
                return
            method, target, headers = request
            path, _, query = target.partition("?")
            cookie = cookie_value(headers, "vostrel_ui")
            mode = self.mode(port)
            self.journal({"event": "request", "port": port, "method": method, "path": path, "cookie": cookie, "mode": mode,
                          "time": time.time()})
            if path == "/sidecar-proof":
                self._proof(sock, port, query, mode)
            elif path == "/ui-activity":
                self._activity(sock, cookie)
            elif path == "/__vostrel/keepalive":
                self._keepalive(sock, headers)
            elif path in ("/", "/index.html") and port != GATEWAY_PORT:
                answer(sock, 200, "OK", interface_page(port), "text/html; charset=utf-8")
            else:
                # The interfaces' pages reach the gateway with their credentials.
                origin = (headers.get("origin") or [None])[0]
                cors = (("Access-Control-Allow-Origin", origin), ("Access-Control-Allow-Credentials", "true")) \
                    if origin else ()
                answer(sock, 200, "OK", json.dumps({"ok": True, "port": port}).encode("utf-8"), extra=cors)
        except OSError:
            pass
        finally:
            with self.lock:
                self.open_sockets.discard(sock)

    def _proof(self, sock, port, query, mode):
        nonce = urllib.parse.parse_qs(query, keep_blank_values=True).get("nonce", [""])[0]
        peer_port = sock.getpeername()[1]
        key = "another key of the same length, not the runtime's" if mode == "wrong_key" else self.key
        mac = proof_mac(key, port, nonce, peer_port)
        if mode == "silent":
            self.stopping.wait()
            return
        if mode == "upper":
            mac = mac.upper()
        if mode == "late":
            if self.stopping.wait(float(self.scenario.get("late_s", 1.5))):
                return
        body = json.dumps({"proof": mac if mode != "no_mac" else "none"}).encode("utf-8")
        if mode == "junk":
            body = b" " * 6000 + body
        if mode == "split":
            head = b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n" + body
            cut = head.index(mac.encode("ascii")) + 20
            sock.sendall(head[:cut])
            time.sleep(0.05)
            sock.sendall(head[cut:])
            return
        answer(sock, 200, "OK", body)

    def _activity(self, sock, cookie):
        secret = self.ui_secret()
        if not secret or cookie != secret:
            answer(sock, 401, "Unauthorized", b"{}")
            return
        activity = self.scenario.get("activity") or {"idle_seconds": 0, "minutes": 0}
        answer(sock, 200, "OK", json.dumps(activity).encode("utf-8"))

    def _keepalive(self, sock, headers):
        key = (headers.get("sec-websocket-key") or [""])[0]
        accept = base64.b64encode(hashlib.sha1((key + WS_GUID).encode("ascii")).digest()).decode("ascii")
        sock.sendall(("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Accept: %s\r\n\r\n" % accept).encode("ascii"))
        # Held until the client leaves or the server stops; what the client sends is not read.
        sock.settimeout(0.2)
        while not self.stopping.is_set():
            try:
                if not sock.recv(4096):
                    return
            except socket.timeout:
                continue
            except OSError:
                return

    def shutdown(self):
        self.stopping.set()
        for server in self.servers:
            server.shutdown()
            server.server_close()
        with self.lock:
            sockets = list(self.open_sockets)
        for sock in sockets:
            try:
                sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def serve(key, journal_path=None, scenario=None):
    return LoopbackServers(key, journal_path, scenario)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--key", required=True)
    parser.add_argument("--scenario")
    parser.add_argument("--journal")
    args = parser.parse_args()
    scenario = {}
    if args.scenario:
        with open(args.scenario, "r", encoding="utf-8") as f:
            scenario = json.load(f)
    servers = serve(args.key, args.journal, scenario)
    done = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: done.set())
    signal.signal(signal.SIGINT, lambda *_: done.set())
    print("ready", flush=True)
    done.wait()
    servers.shutdown()
    sys.exit(0)


if __name__ == "__main__":
    main()
