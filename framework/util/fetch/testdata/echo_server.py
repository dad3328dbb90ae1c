#!/usr/bin/env python3
"""Recording HTTP server for the fetch tests.

Answers every request with a JSON record of what it received: method, raw
path, raw query, headers (in order, as sent), body and the client's port.
Paths: /status/N answers with status N; /sleep/S waits S seconds first;
/redirect answers 302 to /landed. Prints its port on the first line.
"""
import json
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        path, _, query = self.path.partition("?")
        status = 200
        if path.startswith("/sleep/"):
            time.sleep(float(path[len("/sleep/"):]))
        elif path.startswith("/status/"):
            status = int(path[len("/status/"):])
        elif path == "/redirect":
            self.send_response(302)
            self.send_header("Location", "/landed")
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        record = {
            "method": self.command,
            "path": path,
            "query": query,
            "has_query": "?" in self.path,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body": body.decode("latin-1"),
            "body_hex": body.hex(),
            "client_port": self.client_address[1],
        }
        out = json.dumps(record).encode()
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("X-Echo", "one")
        self.send_header("X-Echo", "two")
        self.send_header("Content-Length", str(len(out)))
        self.end_headers()
        self.wfile.write(out)

    do_GET = do_POST = do_PUT = do_DELETE = handle_any


class QuietServer(ThreadingHTTPServer):
    def handle_error(self, request, client_address):
        pass  # clients that give up early (cancellation tests) are expected


def main():
    server = QuietServer(("127.0.0.1", 0), Handler)
    server.daemon_threads = True
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
