#!/usr/bin/env python3
"""A TLS server for the update-check tests: answers each path as a routes file says.

The routes file (JSON, read again for every request) maps a path (query left out) to:
  status          the status code (default 200)
  body            the body as text, or
  body_file       a file whose bytes are the body
  content_length  the declared length (default: the body's length); null: no Content-Length
  stall_after     send the head and this many body bytes, print "stalled PATH" and wait until the
                  client goes away
  pieces          a list of sizes: the body goes out in pieces of these sizes and then the rest;
                  after every piece but the last the server prints "piece PATH" and sends the next
                  one only once a line has arrived on its standard input
A path without a route answers 404. On start it prints "port N"; every request is appended to
the log as one JSON line {"path", "headers"} before it is answered.
"""
import argparse
import http.server
import json
import ssl
import sys
import threading


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cert", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--routes", required=True)
    ap.add_argument("--log", required=True)
    args = ap.parse_args()
    lock = threading.Lock()
    go_on = threading.Semaphore(0)

    def read_go_lines():
        for _ in sys.stdin:
            go_on.release()

    threading.Thread(target=read_go_lines, daemon=True).start()

    def say(line):
        with lock:
            sys.stdout.write(line + "\n")
            sys.stdout.flush()

    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *a):
            pass

        def do_GET(self):
            path = self.path.split("?", 1)[0]
            with lock:
                with open(args.log, "a") as log:
                    log.write(json.dumps({"path": self.path, "headers": {k.lower(): v for k, v in self.headers.items()}}) + "\n")
            try:
                with open(args.routes) as f:
                    routes = json.load(f)
            except (OSError, ValueError):
                routes = {}
            route = routes.get(path)
            if route is None:
                route = {"status": 404, "body": ""}
            body = route.get("body", "").encode()
            if "body_file" in route:
                with open(route["body_file"], "rb") as f:
                    body = f.read()
            self.send_response(route.get("status", 200))
            declared = route.get("content_length", len(body))
            if declared is not None:
                self.send_header("Content-Length", str(declared))
            self.send_header("Connection", "close")
            self.end_headers()
            self.close_connection = True
            pieces = route.get("pieces")
            if pieces is not None:
                at = 0
                for size in pieces:
                    self.wfile.write(body[at:at + size])
                    self.wfile.flush()
                    at += size
                    say("piece " + path)
                    go_on.acquire()
                self.wfile.write(body[at:])
                self.wfile.flush()
                return
            stall = route.get("stall_after")
            if stall is None:
                self.wfile.write(body)
                self.wfile.flush()
                return
            self.wfile.write(body[:stall])
            self.wfile.flush()
            say("stalled " + path)
            try:
                while self.connection.recv(4096):
                    pass
            except OSError:
                pass

    class Server(http.server.ThreadingHTTPServer):
        daemon_threads = True

        def handle_error(self, request, client_address):
            pass

    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(args.cert, args.key)
    httpd = Server(("127.0.0.1", 0), Handler)
    httpd.socket = ctx.wrap_socket(httpd.socket, server_side=True, do_handshake_on_connect=False)
    say("port %d" % httpd.server_address[1])
    httpd.serve_forever()


if __name__ == "__main__":
    main()
