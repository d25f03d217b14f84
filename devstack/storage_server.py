#!/usr/bin/python3
"""Local Corvane storage server for Vesk tests and benchmarks.

One process is one storage server: an FTP server (pyftpdlib) with its own
root folder, user and password, and optionally an HTTP piece server over the
same root.  Pieces lie under the root in a directory named by the first two
characters of the piece's file name.

Faults are chosen per server on the command line, so that tests can watch
the client deal with broken or unusual servers.  Every command received is
written to the command log, exactly as it arrived.

When every socket listens, one line is printed to standard output:

    READY port=<ftp port> http_port=<http port or 0>

SIGTERM and SIGINT stop the server; it then exits with status 0.
"""

import argparse
import http.server
import ipaddress
import logging
import os
import signal
import socketserver
import sys
import threading
import urllib.parse

# These servers speak plain FTP only.  pyftpdlib loads pyOpenSSL (and its
# cryptography package) for its TLS handlers when it is installed, which is
# about half of a server's start-up time: that import is refused here.
sys.modules.setdefault("OpenSSL", None)

from pyftpdlib.authorizers import DummyAuthorizer  # noqa: E402
from pyftpdlib.handlers import DTPHandler  # noqa: E402
from pyftpdlib.handlers import FTPHandler  # noqa: E402
from pyftpdlib.handlers import PassiveDTP  # noqa: E402
from pyftpdlib.handlers import ThrottledDTPHandler  # noqa: E402
from pyftpdlib.log import logger  # noqa: E402
from pyftpdlib.servers import FTPServer  # noqa: E402


SIZE_FAULTS = ("wrong", "malformed", "error")
HTTP_CHUNK = 65536
# Delay of a call "at once, after this event": the IO loop waits without
# end when the soonest call is due at 0, so it is never scheduled at 0.
SOON = 0.001


class CommandLog:
    """Writes one line per received command, as received, and flushes it."""

    def __init__(self, path):
        self._lock = threading.Lock()
        if path:
            self._stream = open(path, "a", encoding="utf-8",
                                errors="replace", newline="\n")
            self._owned = True
        else:
            self._stream = sys.stderr
            self._owned = False

    def write(self, line):
        with self._lock:
            try:
                self._stream.write(line + "\n")
                self._stream.flush()
            except (OSError, ValueError):
                pass

    def close(self):
        if self._owned:
            with self._lock:
                self._stream.close()


class Counter:
    """A count shared by every session of one server (one IO thread)."""

    def __init__(self, limit):
        self.limit = limit
        self.seen = 0

    def next_is_faulty(self):
        """Counts one more event; true while the fault still applies."""
        self.seen += 1
        return self.limit is None or self.seen <= self.limit


# --- FTP -------------------------------------------------------------------


class FaultDTPHandler(ThrottledDTPHandler):
    """Data channel that can throttle, stall or cut a transfer.

    The handler of the control connection leaves a plan for the next RETR
    (start offset, whether its faults apply); the data channel takes it at
    its first send.  Stall and cut positions are file offsets, so with
    "REST r" the connection carries the bytes from r up to the position.
    """

    retr_rate = 0
    stor_rate = 0
    stall_at = None
    close_at = None

    def __init__(self, sock, cmd_channel):
        super().__init__(sock, cmd_channel)
        self._planned = False
        self._start = 0
        self._cut_at = None
        self._cut_mode = None
        self._stalled = False

    def _shrink_buffers(self):
        # Keep each burst at or below the rate, as the throttled handler
        # does for limits known when it is built.
        if self.write_limit:
            while self.ac_out_buffer_size > self.write_limit and \
                    self.ac_out_buffer_size > 512:
                self.ac_out_buffer_size //= 2
        if self.read_limit:
            while self.ac_in_buffer_size > self.read_limit and \
                    self.ac_in_buffer_size > 512:
                self.ac_in_buffer_size //= 2

    def _plan(self):
        if self._planned:
            return
        self._planned = True
        if self.receive:
            self.read_limit = self.stor_rate
        else:
            plan = self.cmd_channel.take_retr_plan()
            if plan is not None:
                self._start, faulty = plan
                if faulty:
                    self.write_limit = self.retr_rate
                    if self.stall_at is not None:
                        self._cut_at, self._cut_mode = self.stall_at, "stall"
                    elif self.close_at is not None:
                        self._cut_at, self._cut_mode = self.close_at, "close"
        self._shrink_buffers()

    def _cut(self):
        if self._cut_mode == "close":
            # The producer still holds data: the reply is a 426.
            self.handle_close()
            return
        # Stall: keep the connection open, send nothing more, but keep
        # watching it so that the client's close is noticed.
        if not self._stalled:
            self._stalled = True
            self._cancel_throttler()
        self.modify_ioloop_events(self.ioloop.READ)

    def readable(self):
        if self._stalled:
            return True
        return super().readable()

    def writable(self):
        if self._stalled:
            return False
        return super().writable()

    def send(self, data):
        self._plan()
        if self._cut_at is not None:
            room = self._cut_at - (self._start + self.tot_bytes_sent)
            if room <= 0 or self._stalled:
                self._cut()
                return 0
            data = data[:room]
        if self.write_limit:
            data = data[:self.ac_out_buffer_size]
        return super().send(data)

    def recv(self, buffer_size):
        self._plan()
        if self.read_limit:
            buffer_size = min(buffer_size, self.ac_in_buffer_size)
        return super().recv(buffer_size)


class StoragePassiveDTP(PassiveDTP):
    """Passive listener that lets held commands go when it times out."""

    def handle_timeout(self):
        channel = self.cmd_channel
        super().handle_timeout()
        channel.end_store_hold()


class StorageFTPHandler(FTPHandler):
    """Control connection of a storage server, with optional faults.

    Commands that arrive while an upload is still being received are held
    and run, in order, once the upload has ended, so that a SIZE sent right
    after the data connection closes sees the whole file.
    """

    passive_dtp = StoragePassiveDTP
    banner = "Vesk storage server ready."
    auth_failed_timeout = 0
    use_sendfile = False

    command_log = None
    login_user = None
    home = None
    no_greeting = False
    multiline_greeting = False
    refuse_login = None
    user_only = False
    refuse_rest = False
    retr_missing = False
    size_reply = None
    size_counter = Counter(None)
    retr_counter = Counter(None)
    reply_delay = 0.0
    login_delay = 0.0
    final_reply_delay = 0.0

    def __init__(self, conn, server, ioloop=None):
        self._held = []
        self._storing = False
        self._rest_offset = 0
        self._retr_plan = None
        self._waiting = None        # timer of a delayed command or reply
        self._delay_served = False  # the next held command waited already
        self._final_reply_due = False
        super().__init__(conn, server, ioloop=ioloop)

    # --- greeting and command intake

    def handle(self):
        if self.no_greeting:
            self.on_connect()
            return
        if self.multiline_greeting:
            self.on_connect()
            self.push("220-Welcome to the Vesk storage server.\r\n")
            self.push("    This line carries no reply code.\r\n")
            self.push("220-Pieces are kept under two-character folders.\r\n")
            self.respond("220 Ready.")
            return
        super().handle()

    def pre_process_command(self, line, cmd, arg):
        if self.command_log is not None:
            self.command_log.write(line)
        if self.no_greeting:
            return
        if self._storing and cmd in ("ABOR", "STAT"):
            super().pre_process_command(line, cmd, arg)
            return
        self._held.append((line, cmd, arg))
        self._run_held()

    def _command_delay(self, cmd):
        return self.reply_delay + (self.login_delay if cmd == "PASS" else 0)

    def _run_held(self):
        """Runs the held commands in order, each after its delay."""
        while self._held and not self._storing and self.connected and \
                self._waiting is None:
            line, cmd, arg = self._held[0]
            delay = self._command_delay(cmd)
            if delay and not self._delay_served:
                self._waiting = self.ioloop.call_later(delay, self._delay_over)
                return
            self._delay_served = False
            self._held.pop(0)
            super().pre_process_command(line, cmd, arg)

    def _delay_over(self):
        self._waiting = None
        self._delay_served = True
        self._run_held()

    def close(self):
        if self._waiting is not None:
            self._waiting.cancel()
            self._waiting = None
        super().close()

    def respond(self, resp, logfun=logger.debug):
        data = self.data_channel
        if self._final_reply_due and data is not None and data._closed:
            # The final reply of a store, once its data connection closed.
            self._final_reply_due = False
            self._waiting = self.ioloop.call_later(
                self.final_reply_delay, self._send_final_reply, resp, logfun)
            return
        super().respond(resp, logfun)

    def _send_final_reply(self, resp, logfun):
        self._waiting = None
        if self.connected:
            super().respond(resp, logfun)
            self._end_store()

    def end_store_hold(self):
        if self._storing and self.data_channel is None:
            self._storing = False
            self.call_later(SOON, self._run_held)

    def on_file_received(self, file):
        self._end_store()

    def on_incomplete_file_received(self, file):
        self._end_store()

    def _end_store(self):
        if self._storing and self._waiting is None:
            self._storing = False
            # Run them once the data channel is fully closed.
            self.call_later(SOON, self._run_held)

    # --- login

    def ftp_USER(self, line):
        if self.refuse_login == "user":
            self.respond("530 Not logged in.")
            return
        if self.user_only and not self.authenticated:
            # Whatever the name, the session is the server's one user.
            self.username = self.login_user
            self.handle_auth_success(self.home, "", "Login successful.")
            return
        super().ftp_USER(line)

    def ftp_PASS(self, line):
        if self.refuse_login == "pass" and not self.authenticated:
            self.respond("530 Login incorrect.")
            return
        super().ftp_PASS(line)

    # --- transfers

    def ftp_REST(self, line):
        if self.refuse_rest:
            self.respond("502 REST not implemented.")
            return
        super().ftp_REST(line)
        try:
            self._rest_offset = max(0, int(line))
        except ValueError:
            self._rest_offset = 0

    def take_retr_plan(self):
        plan, self._retr_plan = self._retr_plan, None
        return plan

    def ftp_RETR(self, file):
        start, self._rest_offset = self._rest_offset, 0
        if self.retr_missing:
            self.respond("550 No such file or directory.")
            return None
        self._retr_plan = (start, self.retr_counter.next_is_faulty())
        result = super().ftp_RETR(file)
        if result is None:
            self._retr_plan = None
        return result

    def ftp_STOR(self, file, mode="w"):
        self._rest_offset = 0
        result = super().ftp_STOR(file, mode)
        if result is not None:
            self._storing = True
            self._final_reply_due = self.final_reply_delay > 0
        return result

    def ftp_SIZE(self, path):
        if self.size_reply is None or not self.size_counter.next_is_faulty():
            super().ftp_SIZE(path)
            return
        reply = self.size_reply
        if reply == "malformed":
            self.respond("213 abc")
        elif reply == "error":
            self.respond("550 Could not get file size.")
        elif reply == "wrong":
            if not self.fs.isfile(self.fs.realpath(path)):
                super().ftp_SIZE(path)
                return
            size = self.fs.getsize(path)
            self.respond("213 %d" % (size - 1 if size > 0 else 1))
        else:
            self.respond("213 %s" % reply)


# --- HTTP ------------------------------------------------------------------


class PieceHTTPServer(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, root, command_log, stall_after, body_404):
        self.root = os.path.realpath(root)
        self.command_log = command_log
        self.stall_after = stall_after
        self.body_404 = body_404
        self.stopping = threading.Event()
        super().__init__(address, PieceRequestHandler)


class PieceRequestHandler(http.server.BaseHTTPRequestHandler):
    """GET /<dir>/<file> serves that file of the root; 404 otherwise."""

    protocol_version = "HTTP/1.0"
    server_version = "VeskStorage/1.0"
    sys_version = ""

    def log_message(self, format, *args):
        pass

    def _resolve(self):
        path = urllib.parse.urlsplit(self.path).path
        parts = [p for p in urllib.parse.unquote(path).split("/") if p]
        if not parts or any(p in (".", "..") or "\\" in p or "\0" in p
                            for p in parts):
            return None
        root = self.server.root
        full = os.path.realpath(os.path.join(root, *parts))
        if not full.startswith(root + os.sep) or not os.path.isfile(full):
            return None
        return full

    def _send_404(self, with_body):
        size = self.server.body_404
        text = b"404 Not Found\n"
        body = (text * (size // len(text) + 1))[:size]
        self.send_response(404)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if with_body and body:
            self.wfile.write(body)

    def _serve(self, with_body):
        self.server.command_log.write(self.requestline)
        full = self._resolve()
        if full is None:
            self._send_404(with_body)
            return
        try:
            stream = open(full, "rb")
        except OSError:
            self._send_404(with_body)
            return
        with stream:
            size = os.fstat(stream.fileno()).st_size
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(size))
            self.end_headers()
            if not with_body:
                return
            limit = self.server.stall_after
            sent = 0
            while limit is None or sent < limit:
                want = HTTP_CHUNK if limit is None else min(HTTP_CHUNK,
                                                            limit - sent)
                block = stream.read(want)
                if not block:
                    return
                self.wfile.write(block)
                sent += len(block)
            # Stall: the connection stays open and nothing more is sent.
            self.wfile.flush()
            self.server.stopping.wait()

    def do_GET(self):
        try:
            self._serve(True)
        except (BrokenPipeError, ConnectionResetError):
            pass

    def do_HEAD(self):
        try:
            self._serve(False)
        except (BrokenPipeError, ConnectionResetError):
            pass


# --- start-up --------------------------------------------------------------


class _Stop(SystemExit):
    pass


def _raise_stop(signum, frame):
    raise _Stop()


def _port_range(text):
    for sep in ("-", ":"):
        if sep in text:
            low, high = text.split(sep, 1)
            break
    else:
        raise argparse.ArgumentTypeError("expected LOW-HIGH")
    try:
        low, high = int(low), int(high)
    except ValueError:
        raise argparse.ArgumentTypeError("expected LOW-HIGH")
    if not 1 <= low <= high <= 65535:
        raise argparse.ArgumentTypeError("expected 1 <= LOW <= HIGH <= 65535")
    return range(low, high + 1)


def _port(text):
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError("not a port number")
    if not 0 <= value <= 65535:
        raise argparse.ArgumentTypeError("port out of range")
    return value


def _count(text):
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError("not a number")
    if value < 0:
        raise argparse.ArgumentTypeError("must not be negative")
    return value


def _positive(text):
    value = _count(text)
    if value == 0:
        raise argparse.ArgumentTypeError("must be positive")
    return value


def _seconds(text):
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError("not a number of seconds")
    if not 0 <= value <= 3600:
        raise argparse.ArgumentTypeError("expected 0 to 3600 seconds")
    return value


def _ipv4(text):
    try:
        return str(ipaddress.IPv4Address(text))
    except ValueError:
        raise argparse.ArgumentTypeError("not an IPv4 address")


def _size_reply(text):
    if text in SIZE_FAULTS:
        return text
    try:
        return str(_count(text))
    except argparse.ArgumentTypeError:
        raise argparse.ArgumentTypeError(
            "expected wrong, malformed, error or a number")


def build_parser():
    p = argparse.ArgumentParser(
        description="Local storage server (FTP, optional HTTP) for Vesk.")
    p.add_argument("--host", type=_ipv4, default="127.0.0.1",
                   help="address to listen on (default 127.0.0.1)")
    p.add_argument("--port", type=_port, default=0,
                   help="FTP port; 0 picks a free port (default 0)")
    p.add_argument("--root", required=True, help="root folder of the pieces")
    p.add_argument("--user", required=True)
    p.add_argument("--password", required=True)
    p.add_argument("--passive-ports", type=_port_range, metavar="LOW-HIGH",
                   help="port range for passive data connections")
    p.add_argument("--http-port", type=_port, metavar="PORT",
                   help="also serve pieces over HTTP on this port "
                        "(0 picks a free port)")
    p.add_argument("--command-log", metavar="FILE",
                   help="append every received command to FILE "
                        "(default: standard error)")
    p.add_argument("--piece-dirs", action="store_true",
                   help="create the 256 folders 00 .. ff under the root")
    p.add_argument("--verbose", action="store_true",
                   help="let pyftpdlib log to standard error")

    f = p.add_argument_group("faults")
    f.add_argument("--no-greeting", action="store_true",
                   help="accept connections but never send the 220 greeting")
    f.add_argument("--multiline-greeting", action="store_true",
                   help="send a multi-line 220 greeting")
    f.add_argument("--refuse-login", nargs="?", const="pass",
                   choices=("pass", "user"),
                   help="answer 530 to PASS (default) or to USER")
    f.add_argument("--user-only", action="store_true",
                   help="log in on USER alone with 230; no PASS needed")
    f.add_argument("--retr-stall-after", type=_count, metavar="N",
                   help="RETR stops sending at file offset N and keeps the "
                        "data connection open")
    f.add_argument("--retr-close-after", type=_count, metavar="N",
                   help="RETR closes the data connection at file offset N")
    f.add_argument("--retr-rate", type=_positive, metavar="B",
                   help="RETR sends at most B bytes per second")
    f.add_argument("--retr-fault-times", type=_count, metavar="K",
                   help="the RETR faults above apply to the first K RETR "
                        "commands only (default: all)")
    f.add_argument("--stor-rate", type=_positive, metavar="B",
                   help="STOR receives at most B bytes per second")
    f.add_argument("--reply-delay", type=_seconds, default=0.0,
                   metavar="SECONDS",
                   help="wait SECONDS before answering each command "
                        "(commands are answered in order)")
    f.add_argument("--login-delay", type=_seconds, default=0.0,
                   metavar="SECONDS",
                   help="wait SECONDS (more) before answering PASS")
    f.add_argument("--final-reply-delay", type=_seconds, default=0.0,
                   metavar="SECONDS",
                   help="once a STOR's data connection has closed, wait "
                        "SECONDS before its final reply (226)")
    f.add_argument("--size-reply", type=_size_reply,
                   metavar="wrong|malformed|error|N",
                   help="SIZE answers with a wrong size (real size - 1), "
                        "'213 abc', a 550, or '213 N'")
    f.add_argument("--size-fault-times", type=_count, metavar="K",
                   help="the SIZE fault applies to the first K SIZE "
                        "commands only (default: all)")
    f.add_argument("--refuse-rest", action="store_true",
                   help="answer 502 to REST")
    f.add_argument("--retr-missing", action="store_true",
                   help="answer 550 to every RETR")
    f.add_argument("--pasv-address", type=_ipv4, metavar="IP",
                   help="name IP in the 227 reply; the data socket still "
                        "listens on the server's address")
    f.add_argument("--http-stall-after", type=_count, metavar="N",
                   help="HTTP sends the headers and N body bytes, then "
                        "stalls with the connection open")
    f.add_argument("--http-404-body", type=_count, default=0, metavar="N",
                   help="the 404 reply carries a body of N bytes "
                        "(default 0)")
    return p


def validate(parser, args):
    if args.retr_stall_after is not None and \
            args.retr_close_after is not None:
        parser.error("--retr-stall-after and --retr-close-after exclude "
                     "each other")
    if args.user_only and args.refuse_login:
        parser.error("--user-only and --refuse-login exclude each other")
    if args.http_port is None and (args.http_stall_after is not None or
                                   args.http_404_body):
        parser.error("HTTP faults need --http-port")


def make_handler(args, command_log):
    faults_on_data = any(v is not None for v in (
        args.retr_stall_after, args.retr_close_after, args.retr_rate,
        args.stor_rate))
    if faults_on_data:
        dtp = type("StorageDTPHandler", (FaultDTPHandler,), dict(
            retr_rate=args.retr_rate or 0,
            stor_rate=args.stor_rate or 0,
            stall_at=args.retr_stall_after,
            close_at=args.retr_close_after))
    else:
        dtp = DTPHandler

    authorizer = DummyAuthorizer()
    authorizer.add_user(args.user, args.password, args.root,
                        perm="elradfmwMT")
    attrs = dict(
        authorizer=authorizer,
        dtp_handler=dtp,
        use_sendfile=not faults_on_data,
        command_log=command_log,
        login_user=args.user,
        home=args.root,
        no_greeting=args.no_greeting,
        multiline_greeting=args.multiline_greeting,
        refuse_login=args.refuse_login,
        user_only=args.user_only,
        refuse_rest=args.refuse_rest,
        retr_missing=args.retr_missing,
        size_reply=args.size_reply,
        size_counter=Counter(args.size_fault_times),
        retr_counter=Counter(args.retr_fault_times),
        reply_delay=args.reply_delay,
        login_delay=args.login_delay,
        final_reply_delay=args.final_reply_delay,
    )
    if args.passive_ports is not None:
        attrs["passive_ports"] = args.passive_ports
    if args.pasv_address is not None:
        attrs["masquerade_address"] = args.pasv_address
    return type("StorageHandler", (StorageFTPHandler,), attrs)


def main(argv=None):
    parser = build_parser()
    args = parser.parse_args(argv)
    validate(parser, args)

    logging.basicConfig(level=logging.DEBUG if args.verbose
                        else logging.WARNING, stream=sys.stderr,
                        format="storage_server: %(message)s")

    args.root = os.path.realpath(args.root)
    try:
        os.makedirs(args.root, exist_ok=True)
        if args.piece_dirs:
            for i in range(256):
                os.makedirs(os.path.join(args.root, "%02x" % i),
                            exist_ok=True)
    except OSError as err:
        sys.stderr.write("storage_server: %s\n" % err)
        return 1

    signal.signal(signal.SIGTERM, _raise_stop)
    signal.signal(signal.SIGINT, _raise_stop)

    command_log = CommandLog(args.command_log)
    ftp = None
    web = None
    web_thread = None
    try:
        handler = make_handler(args, command_log)
        ftp = FTPServer((args.host, args.port), handler)
        ftp_port = ftp.address[1]
        http_port = 0
        if args.http_port is not None:
            web = PieceHTTPServer((args.host, args.http_port), args.root,
                                  command_log, args.http_stall_after,
                                  args.http_404_body)
            http_port = web.server_address[1]
            web_thread = threading.Thread(
                target=web.serve_forever, kwargs=dict(poll_interval=0.05),
                name="http", daemon=True)
            web_thread.start()
        sys.stdout.write("READY port=%d http_port=%d\n" % (ftp_port,
                                                           http_port))
        sys.stdout.flush()
        ftp.ioloop.loop(timeout=None, blocking=True)
    except _Stop:
        pass
    except OSError as err:
        sys.stderr.write("storage_server: %s\n" % err)
        return 1
    finally:
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        if web is not None:
            web.stopping.set()
            web.shutdown()
            web.server_close()
        if ftp is not None:
            ftp.close_all()
        command_log.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
