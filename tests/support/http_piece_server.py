"""Small HTTP server for the piece-transfer tests and benchmarks.

Binds 127.0.0.1 on a free port, prints "READY port=<port>" and serves:
  /files/<name>             the file <name> of --root (200 with Content-Length), 404 page when missing
  /status/<code>            reply <code> with a 300-byte page
  /empty-status/<code>      reply <code> without a body
  /stall                    200 with Content-Length 100000, then nothing more (the connection stays open)
  /silent                   reads the request and never answers
  /slow/<size>              <size> bytes of the pattern in 4096-byte writes, 20 ms apart
  /short/<size>             announces <size> bytes, sends half of them and closes
  /echo                     200 with the request's User-Agent, Cache-Control and X-Test header lines as body
Body bytes of /slow and /short follow Pattern(): byte i is (i * 7 + 3) % 251.
"""

import argparse
import os
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def pattern(start, length):
    return bytes(((i * 7 + 3) % 251) for i in range(start, start + length))


ERROR_PAGE = (b"<html><body>" + b"x" * 274 + b"</body></html>")
assert len(ERROR_PAGE) == 300


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    root = "."

    def log_message(self, format, *args):  # keep the test output clean
        pass

    def send_body(self, code, body, content_type="application/octet-stream"):
        self.send_response(code)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        parts = self.path.split("?")[0].strip("/").split("/")
        try:
            if parts[0] == "files" and len(parts) == 2:
                self.serve_file(parts[1])
            elif parts[0] == "status" and len(parts) == 2:
                self.send_body(int(parts[1]), ERROR_PAGE, "text/html")
            elif parts[0] == "empty-status" and len(parts) == 2:
                self.send_response(int(parts[1]))
                self.send_header("Content-Length", "0")
                self.end_headers()
            elif parts[0] == "stall":
                self.send_response(200)
                self.send_header("Content-Length", "100000")
                self.end_headers()
                self.wfile.flush()
                time.sleep(60)
            elif parts[0] == "silent":
                time.sleep(60)
            elif parts[0] == "slow" and len(parts) == 2:
                size = int(parts[1])
                self.send_response(200)
                self.send_header("Content-Length", str(size))
                self.end_headers()
                sent = 0
                while sent < size:
                    block = min(4096, size - sent)
                    self.wfile.write(pattern(sent, block))
                    self.wfile.flush()
                    sent += block
                    time.sleep(0.02)
            elif parts[0] == "short" and len(parts) == 2:
                size = int(parts[1])
                self.send_response(200)
                self.send_header("Content-Length", str(size))
                self.end_headers()
                self.wfile.write(pattern(0, size // 2))
                self.wfile.flush()
                self.close_connection = True
            elif parts[0] == "echo":
                lines = []
                for name in ("User-Agent", "Cache-Control", "X-Test"):
                    value = self.headers.get(name)
                    if value is not None:
                        lines.append("%s: %s" % (name, value))
                self.send_body(200, ("\n".join(lines) + "\n").encode(), "text/plain")
            else:
                self.send_body(404, ERROR_PAGE, "text/html")
        except (BrokenPipeError, ConnectionResetError):
            pass

    def serve_file(self, name):
        path = os.path.join(self.root, name)
        if "/" in name or name.startswith(".") or not os.path.isfile(path):
            self.send_body(404, ERROR_PAGE, "text/html")
            return
        size = os.path.getsize(path)
        self.send_response(200)
        self.send_header("Content-Length", str(size))
        self.end_headers()
        with open(path, "rb") as source:
            while True:
                block = source.read(1 << 20)
                if not block:
                    break
                self.wfile.write(block)


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        # Clients that give up (time-outs, stops) reset their connections; that is no server fault.
        if not isinstance(sys.exc_info()[1], (ConnectionError, TimeoutError)):
            super().handle_error(request, client_address)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", default=".")
    args = parser.parse_args()
    Handler.root = args.root
    server = Server(("127.0.0.1", 0), Handler)
    print("READY port=%d" % server.server_address[1], flush=True)
    try:
        server.serve_forever(poll_interval=0.1)
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    main()
