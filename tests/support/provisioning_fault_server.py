#!/usr/bin/env python3
"""A TLS download server that misbehaves on purpose, for the download tests.

It serves one payload file. The first path segment picks the behaviour; the rest of the path is
ignored. Every request is appended to the log as one JSON line: {"path", "range", "headers"}.

  ok            200, or 206 with the exact Content-Range for "Range: bytes=N-"
  unavailable   503 every time
  ignore-range  200 with the whole payload, even for a Range request
  one-more      the payload and one extra byte (Content-Length says so too)
  redirect      302 to /ok/ on the same server
  bad-range     206 with a malformed Content-Range
  wrong-digest  200 with a body of the right length but other bytes
  cut-once      first request: half the body, then the connection is closed; later ones as "ok"
  reset-once    first request: half the body, then a TCP reset; later ones as "ok"
  cut-odd-once  first request: the body up to an odd byte past the half, then the connection is
                closed; later ones as "ok"
  garbage       a reply that is not HTTP at all
"""
import argparse
import http.server
import json
import socket
import ssl
import struct
import threading


def cut_point(mode, size):
    """Where a "-once" mode ends its first body."""
    if mode == "cut-odd-once":
        return (size // 2 + 12345) | 1
    return size // 2


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--payload", required=True)
    ap.add_argument("--log", required=True)
    args = ap.parse_args()

    with open(args.payload, "rb") as f:
        payload = f.read()
    seen = set()
    lock = threading.Lock()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):
            pass

        def send_body(self, status, body, extra=(), declared=None):
            self.send_response(status)
            for k, v in extra:
                self.send_header(k, v)
            self.send_header("Content-Length", str(len(body) if declared is None else declared))
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(body)
            self.wfile.flush()

        def serve_ok(self, offset):
            if offset is None:
                self.send_body(200, payload)
            else:
                size = len(payload)
                self.send_body(206, payload[offset:], [("Content-Range", "bytes %d-%d/%d" % (offset, size - 1, size))])

        def do_GET(self):
            rng = self.headers.get("Range")
            with lock:
                with open(args.log, "a") as log:
                    log.write(json.dumps({"path": self.path, "range": rng, "headers": sorted(self.headers.keys())}) + "\n")
            offset = None
            if rng and rng.startswith("bytes=") and rng.endswith("-"):
                offset = int(rng[6:-1])
            mode = self.path.strip("/").split("/")[0]
            first = False
            with lock:
                if self.path not in seen:
                    seen.add(self.path)
                    first = True
            size = len(payload)
            if mode == "ok":
                self.serve_ok(offset)
            elif mode == "unavailable":
                self.send_body(503, b"busy")
            elif mode == "ignore-range":
                self.send_body(200, payload)
            elif mode == "one-more":
                self.send_body(200, payload + b"x")
            elif mode == "redirect":
                self.send_body(302, b"", [("Location", "/ok" + self.path[len("/redirect"):])])
            elif mode == "bad-range":
                start = offset or 0
                self.send_body(206, payload[start:], [("Content-Range", "bytes %d-%d/*" % (start, size - 1))])
            elif mode == "wrong-digest":
                self.send_body(200, bytes((b ^ 0x5A) for b in payload))
            elif mode in ("cut-once", "reset-once", "cut-odd-once"):
                if not first:
                    self.serve_ok(offset)
                    return
                self.send_response(200)
                self.send_header("Content-Length", str(size))
                self.end_headers()
                self.wfile.write(payload[: cut_point(mode, size)])
                self.wfile.flush()
                if mode == "reset-once":
                    self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                    self.connection.close()
                self.close_connection = True
            elif mode == "garbage":
                self.wfile.write(b"garbage garbage\r\n\r\n")
                self.wfile.flush()
                self.close_connection = True
            else:
                self.send_body(404, b"")

    class Server(http.server.ThreadingHTTPServer):
        daemon_threads = True

        def handle_error(self, request, client_address):
            pass

    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    httpd = Server(("127.0.0.1", args.port), Handler)
    httpd.socket = ctx.wrap_socket(httpd.socket, server_side=True, do_handshake_on_connect=False)
    httpd.serve_forever()


if __name__ == "__main__":
    main()
