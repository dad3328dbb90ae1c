#!/usr/bin/env python3
"""An HTTP service for tests that records every request it receives.

Each request is appended to the log file as one JSON line
{"method", "path", "headers": [[name, value], ...], "body", "time"} the
moment it arrives. The answer is chosen by the call id: the "id" member of a
JSON body, else the last element of the path. The replies file (optional)
maps ids to {"status", "body", "delay"}; the defaults come from the flags.
Prints the port it listens on as the first line of standard output.
"""
import argparse
import json
import socket
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

parser = argparse.ArgumentParser()
parser.add_argument("--bind", default="127.0.0.1")
parser.add_argument("--log", required=True)
parser.add_argument("--replies", default="")
parser.add_argument("--status", type=int, default=200)
parser.add_argument("--body", default="")
parser.add_argument("--delay", type=float, default=0.0)
args = parser.parse_args()

replies = {}
if args.replies:
    with open(args.replies) as f:
        replies = json.load(f)

log_lock = threading.Lock()
log_file = open(args.log, "a", buffering=1)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        text = body.decode("utf-8", "replace")
        with log_lock:
            log_file.write(json.dumps({
                "method": self.command,
                "path": self.path,
                "headers": [[k, v] for k, v in self.headers.items()],
                "body": text,
                "time": time.time(),
            }) + "\n")
        call_id = self.path.rstrip("/").rsplit("/", 1)[-1]
        try:
            call_id = json.loads(text).get("id", call_id)
        except Exception:
            pass
        reply = replies.get(call_id, {})
        delay = reply.get("delay", args.delay)
        if delay:
            time.sleep(delay)
        status = reply.get("status", args.status)
        out = reply.get("body", args.body).encode()
        try:
            self.send_response(status)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(out)))
            self.end_headers()
            self.wfile.write(out)
        except OSError:
            pass

    do_GET = do_POST = do_PUT = do_DELETE = handle_any


class Server(ThreadingHTTPServer):
    daemon_threads = True
    address_family = socket.AF_INET6 if ":" in args.bind else socket.AF_INET


server = Server((args.bind, 0), Handler)
print(server.server_address[1], flush=True)
server.serve_forever()
