#!/usr/bin/python3
"""Local Corvane control service for the Vesk library's tests and demos.

Serves the control endpoints on the control port, the full-log post on the
log port, and a test/admin API under /_admin/ on the control port.  Prints
"READY port=<control port> log_port=<log port>" once every socket listens,
and stops cleanly on SIGTERM or SIGINT.  See docs/devstack-control.md.
"""

import argparse
import base64
import http.server
import ipaddress
import os
import signal
import socket
import sqlite3
import sys
import threading
import time
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from control_admin import Admin  # noqa: E402
from control_faults import FaultBook  # noqa: E402
from control_service import (FULL_LOG_PATH, SESSION_COOKIE, Config, Reply,  # noqa: E402
                             Service, StorageServer, failure, parse_query)
from control_store import Store  # noqa: E402

MAX_BODY = 64 * 1024 * 1024


def session_cookie(headers):
    """(raw Cookie header or None, value of the session cookie or None)."""
    values = headers.get_all("Cookie") or []
    if not values:
        return None, None
    sid = None
    for value in values:
        for part in value.split(";"):
            name, _, content = part.strip().partition("=")
            if name == SESSION_COOKIE:
                sid = content.strip()
    return "; ".join(values), sid


class Handler(http.server.BaseHTTPRequestHandler):
    # HTTP/1.1 so that clients waiting for "100 Continue" get it; every
    # reply still closes its connection.
    protocol_version = "HTTP/1.1"
    server_version = "CorvaneControl/1.0"

    def parse_request(self):
        # Keep the request-target exactly as sent, blanks included.
        line = str(self.raw_requestline, "iso-8859-1").rstrip("\r\n")
        words = line.split(" ")
        self.raw_target = words[1] if len(words) > 1 else ""
        if len(words) > 3 and words[-1].startswith("HTTP/"):
            self.raw_target = " ".join(words[1:-1])
            self.raw_requestline = ("%s /- %s\r\n" % (words[0], words[-1])).encode("iso-8859-1")
        if not super().parse_request():
            return False
        self.close_connection = True
        return True

    def log_message(self, format, *args):
        if self.server.app.verbose:
            sys.stderr.write("%s [%s] %s\n" % (self.server.kind, self.log_date_time_string(),
                                               format % args))

    def do_GET(self):
        self._serve()

    def do_POST(self):
        self._serve()

    def do_PUT(self):
        self._serve()

    def do_DELETE(self):
        self._serve()

    def _read_body(self):
        if "chunked" in (self.headers.get("Transfer-Encoding") or "").lower():
            data = bytearray()
            while True:
                size_line = self.rfile.readline(1024)
                size = int(size_line.split(b";")[0].strip() or b"0", 16)
                if size == 0:
                    while self.rfile.readline(1024).strip():
                        pass
                    return bytes(data)
                if len(data) + size > MAX_BODY:
                    raise ValueError("body too large")
                data += self.rfile.read(size)
                self.rfile.readline(1024)
        length = int(self.headers.get("Content-Length") or 0)
        if length < 0 or length > MAX_BODY:
            raise ValueError("bad body length")
        return self.rfile.read(length) if length else b""

    def _send(self, status, content_type, body, headers=()):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Connection", "close")
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def _serve(self):
        app = self.server.app
        try:
            body = self._read_body()
        except (ValueError, OSError):
            self._send(400, "text/plain", b"bad request body\n")
            return
        target = self.raw_target
        path, has_query, query = target.partition("?")
        scheme, sep, rest = path.partition("://")
        if sep and "/" not in scheme:   # absolute form: drop scheme and authority
            path = "/" + rest.partition("/")[2]
        if self.server.kind == "control" and path.startswith("/_admin/"):
            status, content_type, reply = app.admin.handle(
                self.command, path, parse_query(query), body,
                self.headers.get("Content-Type"))
            self._send(status, content_type, reply)
            return
        app.serve_endpoint(self, path, has_query == "?", query, body)


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    # Upload workers and reports arrive together; a short accept queue would
    # make the kernel drop connection attempts.
    request_queue_size = 128

    def __init__(self, address, app, kind):
        self.app = app
        self.kind = kind
        super().__init__(address, Handler)

    def handle_error(self, request, client_address):
        if self.app.verbose:
            super().handle_error(request, client_address)


class App:
    def __init__(self, store, config, verbose=False):
        self.store = store
        self.config = config
        self.service = Service(store, config)
        self.faults = FaultBook()
        self.verbose = verbose
        self.stopping = threading.Event()
        self.ports = [0, 0]
        self.admin = Admin(self.service, self.faults, self.ports)

    def serve_endpoint(self, handler, path, has_query, query, body):
        pairs = parse_query(query)
        params = dict(pairs)
        raw_cookie, sid = session_cookie(handler.headers)
        record = {
            "time": time.time(),
            "server": handler.server.kind,
            "port": handler.server.server_address[1],
            "method": handler.command,
            "target": handler.raw_target,
            "path": path,
            "query": query,
            "has_query": has_query,
            "params": params,
            "pairs": [list(p) for p in pairs],
            "headers": [[k, v] for k, v in handler.headers.items()],
            "cookie": raw_cookie,
            "session_valid": False,
            "body_b64": base64.b64encode(body).decode("ascii"),
            "body": body.decode("utf-8", errors="replace"),
            "form": [list(p) for p in parse_query(body.decode("latin-1"))]
            if handler.command == "POST" else [],
            "fault": None,
            "status": None,
            "reply": "",
        }
        try:
            reply = self._reply(handler, path, params, body, sid, record)
        except Exception as err:  # a broken request must not end the service
            if self.verbose:
                traceback.print_exc()
            reply = Reply(b"internal error: %s\n" % str(err).encode("utf-8", "replace"),
                          status=500, content_type="text/plain")
        if reply is not None:
            record["status"] = reply.status
            record["reply"] = reply.body.decode("utf-8", errors="replace")
        try:
            self.store.add_request(record)
        except Exception:
            if not self.stopping.is_set():
                raise
        if reply is None or self.stopping.is_set():
            handler.close_connection = True
            return
        handler._send(reply.status, reply.content_type, reply.body, reply.headers)

    def _reply(self, handler, path, params, body, sid, record):
        """The reply to send, or None to close the connection without one."""
        served_here = self.service.knows(path) and (
            handler.server.kind == "control" or path == FULL_LOG_PATH)
        fault = self.faults.take(path) if served_here else None
        if fault is not None:
            record["fault"] = fault.kind
            record["fault_id"] = fault.id
            if fault.delay > 0 and self.stopping.wait(fault.delay):
                return None
        if not served_here:
            return Reply(b"Not Found\n", status=404, content_type="text/plain")
        user = self.service.session_user(sid)
        record["session_valid"] = user is not None
        if fault is None or fault.kind in ("delay", "zero") or fault.process:
            normal = self.service.handle(path, params, body, user, sid)
        if fault is None or fault.kind == "delay":
            return normal
        if fault.kind == "zero":
            normal.body = fault.zero_reply(normal.body)
            return normal
        if fault.kind == "drop":
            return None
        if fault.kind == "fail":
            return Reply(failure(path, fault.message).body, status=fault.status)
        if fault.kind == "login_error":
            return Reply(failure(path, "login error").body, status=fault.status)
        return Reply(fault.body, status=fault.status, content_type=fault.content_type)


def _user(text):
    user_id, sep, password = text.partition(":")
    if not sep or not user_id:
        raise argparse.ArgumentTypeError("user must be ID:PASSWORD")
    return user_id, password


def _storage(text):
    try:
        return StorageServer.parse(text)
    except ValueError as err:
        raise argparse.ArgumentTypeError(str(err))


def _port(text):
    value = int(text)
    if not 0 <= value < 65536:
        raise argparse.ArgumentTypeError("port out of range")
    return value


def parse_args(argv):
    p = argparse.ArgumentParser(description="Local Corvane control service.")
    p.add_argument("--host", default="127.0.0.1", help="address to listen on")
    p.add_argument("--port", type=_port, default=8080, help="control port (0: a free port)")
    p.add_argument("--log-port", type=_port, default=80,
                   help="port of the full-log post (0: a free port)")
    p.add_argument("--db", default=":memory:", help="sqlite file (default: in memory)")
    p.add_argument("--user", type=_user, action="append", default=[],
                   metavar="ID:PASSWORD", help="account that may log in (repeatable)")
    p.add_argument("--version", default="4.2.7",
                   help="current library version; also the codec key")
    p.add_argument("--download-url", default="http://127.0.0.1/vesk/latest",
                   help='sDownloadUrl sent with "version fail"')
    p.add_argument("--version-zor", default="1.0.0", help="sVersionZor sent at login")
    p.add_argument("--storage", type=_storage, action="append", default=[],
                   metavar="TYPE:HOST:PORT:USER:PASSWORD:SERVERNO",
                   help="storage server handed out for uploads (repeatable)")
    p.add_argument("--piece-size", type=int, default=4 * 1024 * 1024,
                   help="target data piece size in bytes")
    p.add_argument("--check-size", default="2097152", help="aConfig nCheckSize")
    p.add_argument("--check-time", default="5", help="aConfig nCheckTime")
    p.add_argument("--min-speed", default="0", help="aConfig nMinSpeedWhitMD")
    p.add_argument("--use-log-save", default="1", help="aConfig bUseLogSave")
    p.add_argument("--send-error-log", default="1", help="aConfig SendErrorLog")
    p.add_argument("--session-ttl", type=float, default=0.0,
                   help="seconds a session lives without requests (0: forever)")
    p.add_argument("--allow-remote", action="store_true",
                   help="allow listening on an address other than loopback")
    p.add_argument("--verbose", action="store_true", help="log every request to stderr")
    args = p.parse_args(argv)
    if not args.allow_remote:
        try:
            loopback = ipaddress.ip_address(socket.gethostbyname(args.host)).is_loopback
        except (OSError, ValueError):
            loopback = False
        if not loopback:
            p.error("--host must be a loopback address (the admin API has no "
                    "authentication); pass --allow-remote to override")
    return args


def main(argv=None):
    args = parse_args(sys.argv[1:] if argv is None else argv)
    try:
        config = Config(version=args.version, download_url=args.download_url,
                        version_zor=args.version_zor, check_size=args.check_size,
                        check_time=args.check_time, min_speed=args.min_speed,
                        use_log_save=args.use_log_save,
                        send_error_log=args.send_error_log,
                        piece_size=args.piece_size, session_ttl=args.session_ttl)
    except ValueError as err:
        sys.stderr.write("control_server: %s\n" % err)
        return 2
    for user_id, password in args.user:
        config.add_user(user_id, password)
    config.set_storage(args.storage)

    try:
        store = Store(args.db)
    except sqlite3.Error as err:
        sys.stderr.write("control_server: cannot open %s: %s\n" % (args.db, err))
        return 1
    app = App(store, config, verbose=args.verbose)
    servers = []
    try:
        control = Server((args.host, args.port), app, "control")
        servers.append(control)
        app.ports[0] = control.server_address[1]
        if args.log_port != 0 and args.log_port == args.port:
            app.ports[1] = app.ports[0]  # one socket serves both
        else:
            log = Server((args.host, args.log_port), app, "log")
            servers.append(log)
            app.ports[1] = log.server_address[1]
    except OSError as err:
        sys.stderr.write("control_server: cannot listen: %s\n" % err)
        for server in servers:
            server.server_close()
        store.close()
        return 1

    def stop(signum, frame):
        app.stopping.set()

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)

    threads = [threading.Thread(target=s.serve_forever, kwargs={"poll_interval": 0.1},
                                daemon=True) for s in servers]
    for thread in threads:
        thread.start()
    try:
        sys.stdout.write("READY port=%d log_port=%d\n" % (app.ports[0], app.ports[1]))
        sys.stdout.flush()
    except OSError:
        pass

    while not app.stopping.wait(0.5):
        pass
    stoppers = [threading.Thread(target=s.shutdown) for s in servers]
    for thread in stoppers + threads:
        if thread in stoppers:
            thread.start()
    for thread in stoppers + threads:
        thread.join()
    for server in servers:
        server.server_close()
    store.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
