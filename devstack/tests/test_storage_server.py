"""Tests of devstack/storage_server.py, driven by plain FTP and HTTP clients."""

import contextlib
import ftplib
import os
import re
import select
import signal
import socket
import subprocess
import sys
import time
import urllib.error
import urllib.request

import pytest

# Loopback only: never through a proxy named in the environment.
urlopen = urllib.request.build_opener(urllib.request.ProxyHandler({})).open

SERVER = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(
    __file__))), "storage_server.py")
USER = "piece"
PASSWORD = "s3cret word"
PIECE = "ab" + "0" * 30 + "_100000"
DATA = bytes((i * 7 + i // 251) % 256 for i in range(100000))
WAIT = 10.0


class StorageServer:
    def __init__(self, tmp_path, *options, host="127.0.0.1"):
        self.host = host
        self.root = tmp_path / "root"
        (self.root / PIECE[:2]).mkdir(parents=True)
        (self.root / PIECE[:2] / PIECE).write_bytes(DATA)
        self.log_path = tmp_path / "commands.log"
        self.proc = subprocess.Popen(
            [sys.executable, SERVER, "--host", host, "--root", str(self.root),
             "--user", USER, "--password", PASSWORD,
             "--command-log", str(self.log_path), *options],
            stdout=subprocess.PIPE, text=True)
        ready, _, _ = select.select([self.proc.stdout], [], [], WAIT)
        line = self.proc.stdout.readline() if ready else ""
        match = re.fullmatch(r"READY port=(\d+) http_port=(\d+)\n", line)
        if not match:
            self.stop()
            pytest.fail("no READY line, got %r" % line)
        self.port = int(match.group(1))
        self.http_port = int(match.group(2))

    def stop(self, sig=signal.SIGTERM):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            return self.proc.wait(WAIT)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            return None
        finally:
            self.proc.stdout.close()

    def commands(self):
        return self.log_path.read_text().splitlines()

    def ftp(self, login=True):
        client = ftplib.FTP()
        client.connect(self.host, self.port, timeout=WAIT)
        if login:
            client.login(USER, PASSWORD)
            client.cwd(PIECE[:2])
            client.voidcmd("TYPE I")
        return client

    def url(self, path):
        return "http://%s:%d%s" % (self.host, self.http_port, path)


@pytest.fixture
def storage_server(tmp_path):
    servers = []

    def start(*options, **kwargs):
        server = StorageServer(tmp_path / str(len(servers)), *options,
                               **kwargs)
        servers.append(server)
        return server

    yield start
    for server in servers:
        assert server.stop() == 0


def read_all(sock, limit=None):
    data = b""
    while limit is None or len(data) < limit:
        block = sock.recv(65536)
        if not block:
            break
        data += block
    return data


def retr(client, rest=None):
    """RETR of the piece: the bytes received and the final reply."""
    with contextlib.closing(client.transfercmd("RETR " + PIECE, rest)) as s:
        data = read_all(s)
    return data, client.getmultiline()


def assert_silent(sock, seconds=0.5):
    """Nothing arrives, and the peer does not close either."""
    before = sock.gettimeout()
    sock.settimeout(seconds)
    try:
        with pytest.raises(socket.timeout):
            sock.recv(1, socket.MSG_PEEK)
    finally:
        sock.settimeout(before)


# --- normal service ---------------------------------------------------------


def test_download_with_size_and_rest_and_exact_command_log(storage_server):
    server = storage_server()
    with contextlib.closing(server.ftp()) as client:
        assert client.sendcmd("SIZE " + PIECE) == "213 100000"
        data, reply = retr(client, rest=1000)
        assert data == DATA[1000:] and reply.startswith("226")
        assert retr(client)[0] == DATA
        client.quit()
    assert server.commands() == [
        "USER " + USER, "PASS " + PASSWORD, "CWD ab", "TYPE I",
        "SIZE " + PIECE, "PASV", "REST 1000", "RETR " + PIECE,
        "PASV", "RETR " + PIECE, "QUIT"]


def test_resumed_upload_writes_at_the_offset(storage_server):
    server = storage_server()
    with contextlib.closing(server.ftp()) as client:
        client.storbinary("STOR up", _BytesReader(DATA[:40000]))
        client.storbinary("STOR up", _BytesReader(DATA[40000:]), rest=40000)
        assert client.sendcmd("SIZE up") == "213 100000"
    assert (server.root / "ab" / "up").read_bytes() == DATA


def test_size_right_after_an_unacknowledged_store_sees_the_whole_file(
        storage_server):
    # The client closes the data connection and at once sends TYPE and SIZE
    # without reading the store's final reply.
    server = storage_server()
    big = os.urandom(8 * 1024 * 1024)
    with contextlib.closing(server.ftp()) as client:
        for attempt in range(3):
            sock = client.transfercmd("STOR big%d" % attempt)
            sock.sendall(big)
            sock.close()
            client.putcmd("TYPE I")
            client.putcmd("SIZE big%d" % attempt)
            assert client.getresp().startswith("226")
            assert client.getresp().startswith("200")
            assert client.getresp() == "213 %d" % len(big)


def test_passive_port_range_and_other_loopback_address(storage_server):
    server = storage_server("--passive-ports", "41000-41009",
                            host="127.0.0.7")
    with contextlib.closing(server.ftp()) as client:
        reply = client.sendcmd("PASV")
        numbers = [int(n) for n in re.search(r"\(([\d,]+)\)",
                                             reply).group(1).split(",")]
        assert numbers[:4] == [127, 0, 0, 7]
        assert 41000 <= numbers[4] * 256 + numbers[5] <= 41009


def test_piece_dirs_are_created(storage_server):
    server = storage_server("--piece-dirs")
    names = {p.name for p in server.root.iterdir() if p.is_dir()}
    assert {"00", "0f", "a7", "ff"} <= names and len(names) == 256


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGINT])
def test_stops_cleanly_with_stalled_transfers_open(tmp_path, sig):
    server = StorageServer(tmp_path, "--http-port", "0", "--http-stall-after",
                           "0", "--retr-stall-after", "0")
    with contextlib.ExitStack() as stack:
        client = stack.enter_context(contextlib.closing(server.ftp()))
        stack.enter_context(client.transfercmd("RETR " + PIECE))
        web = stack.enter_context(socket.create_connection(
            (server.host, server.http_port), WAIT))
        web.sendall(b"GET /ab/%s HTTP/1.0\r\n\r\n" % PIECE.encode())
        assert web.recv(100).startswith(b"HTTP/1.0 200")
        assert server.stop(sig) == 0


def test_refuses_bad_options(tmp_path):
    for options in (["--retr-stall-after", "1", "--retr-close-after", "2"],
                    ["--user-only", "--refuse-login"],
                    ["--http-404-body", "30"],
                    ["--size-reply", "bogus"],
                    ["--reply-delay", "-1"],
                    ["--final-reply-delay", "soon"],
                    ["--passive-ports", "9-3"],
                    ["--host", "localhost"]):
        proc = subprocess.run(
            [sys.executable, SERVER, "--root", str(tmp_path), "--user", "u",
             "--password", "p", *options], capture_output=True, timeout=WAIT)
        assert proc.returncode == 2 and proc.stdout == b"", options


# --- faults -------------------------------------------------------------------


def test_no_greeting(storage_server):
    server = storage_server("--no-greeting")
    with socket.create_connection((server.host, server.port), WAIT) as sock:
        assert_silent(sock)


def test_multiline_greeting(storage_server):
    server = storage_server("--multiline-greeting")
    with socket.create_connection((server.host, server.port), WAIT) as sock:
        lines = []
        with sock.makefile("rb") as stream:
            while not lines or not lines[-1].startswith(b"220 "):
                lines.append(stream.readline())
    assert len(lines) == 4
    assert lines[0].startswith(b"220-") and lines[2].startswith(b"220-")
    assert not lines[1].startswith(b"220")
    assert all(line.endswith(b"\r\n") for line in lines)


@pytest.mark.parametrize("option, refused", [
    (["--refuse-login"], "PASS"),
    (["--refuse-login", "pass"], "PASS"),
    (["--refuse-login", "user"], "USER"),
])
def test_refused_login(storage_server, option, refused):
    server = storage_server(*option)
    with contextlib.closing(server.ftp(login=False)) as client:
        if refused == "USER":
            with pytest.raises(ftplib.error_perm, match="^530"):
                client.sendcmd("USER " + USER)
        else:
            assert client.sendcmd("USER " + USER).startswith("331")
            with pytest.raises(ftplib.error_perm, match="^530"):
                client.sendcmd("PASS " + PASSWORD)
        with pytest.raises(ftplib.error_perm, match="^530"):
            client.sendcmd("CWD ab")


def test_wrong_password_is_refused_without_delay(storage_server):
    server = storage_server()
    with contextlib.closing(server.ftp(login=False)) as client:
        started = time.monotonic()
        with pytest.raises(ftplib.error_perm, match="^530"):
            client.login(USER, "not the password")
        assert time.monotonic() - started < 2


@pytest.mark.parametrize("name", [USER, "someone_else"])
def test_user_alone_logs_in(storage_server, name):
    server = storage_server("--user-only")
    with contextlib.closing(server.ftp(login=False)) as client:
        assert client.sendcmd("USER " + name).startswith("230")
        assert client.sendcmd("CWD ab").startswith("250")
        assert client.sendcmd("TYPE I").startswith("200")
        assert client.sendcmd("SIZE " + PIECE) == "213 100000"
        assert retr(client)[0] == DATA
    commands = server.commands()
    assert commands.count("USER " + name) == 1
    assert not any(c.startswith("PASS") for c in commands)


@pytest.mark.parametrize("option, rest, expected", [
    ("--retr-close-after", None, 60000),
    ("--retr-close-after", 20000, 40000),
    ("--retr-close-after", 70000, 0),
    ("--retr-close-after", 60000, 0),
])
def test_retr_closes_at_file_offset(storage_server, option, rest, expected):
    server = storage_server(option, "60000")
    with contextlib.closing(server.ftp()) as client:
        data, reply = retr(client, rest)
        start = rest or 0
        assert data == DATA[start:start + expected]
        assert reply.startswith("426")
        assert client.sendcmd("NOOP").startswith("200")


def test_retr_fault_applies_to_the_first_transfers_only(storage_server):
    server = storage_server("--retr-close-after", "60000",
                            "--retr-fault-times", "1")
    with contextlib.closing(server.ftp()) as client:
        assert len(retr(client)[0]) == 60000
        data, reply = retr(client, rest=60000)
        assert data == DATA[60000:] and reply.startswith("226")
        assert retr(client)[0] == DATA


def test_retr_stall_keeps_the_connection_open(storage_server):
    server = storage_server("--retr-stall-after", "30000")
    with contextlib.closing(server.ftp()) as client:
        sock = client.transfercmd("RETR " + PIECE, 10000)
        try:
            assert read_all(sock, 20000) == DATA[10000:30000]
            assert_silent(sock)
        finally:
            sock.close()
        # The server notices the client's close and answers the transfer.
        assert client.getmultiline().startswith("426")
        assert client.sendcmd("NOOP").startswith("200")


def test_retr_stall_at_zero_with_throttle(storage_server):
    server = storage_server("--retr-stall-after", "0", "--retr-rate", "1000")
    with contextlib.closing(server.ftp()) as client:
        with contextlib.closing(client.transfercmd("RETR " + PIECE)) as sock:
            assert_silent(sock)


@pytest.mark.parametrize("option", ["--retr-rate", "--stor-rate"])
def test_throttled_transfers_are_not_faster_than_the_rate(storage_server,
                                                          option):
    # Only a lower bound: 60,000 bytes at 30,000 bytes/s cannot take less
    # than a second once the first second's burst is spent.
    server = storage_server(option, "30000")
    with contextlib.closing(server.ftp()) as client:
        started = time.monotonic()
        if option == "--retr-rate":
            data = retr(client)[0]
            assert data == DATA
        else:
            client.storbinary("STOR up", _BytesReader(DATA))
            assert (server.root / "ab" / "up").read_bytes() == DATA
        assert time.monotonic() - started >= 1.0


@pytest.mark.parametrize("value, reply", [
    ("wrong", "213 99999"),
    ("malformed", "213 abc"),
    ("error", "550 Could not get file size."),
    ("4242", "213 4242"),
])
def test_size_faults(storage_server, value, reply):
    server = storage_server("--size-reply", value, "--size-fault-times", "2")
    with contextlib.closing(server.ftp()) as client:
        for _ in range(2):
            client.putcmd("SIZE " + PIECE)
            assert client.getline() == reply
        assert client.sendcmd("SIZE " + PIECE) == "213 100000"
    assert server.commands().count("SIZE " + PIECE) == 3


def test_wrong_size_of_a_missing_file_is_still_an_error(storage_server):
    server = storage_server("--size-reply", "wrong")
    with contextlib.closing(server.ftp()) as client:
        with pytest.raises(ftplib.error_perm, match="^550"):
            client.sendcmd("SIZE nothing_here")


# --- slow replies ---------------------------------------------------------------

DELAY = "1"


def test_reply_delay_answers_every_command_late_and_in_order(storage_server):
    server = storage_server("--reply-delay", DELAY)
    with contextlib.closing(server.ftp(login=False)) as client:
        client.putcmd("USER " + USER)
        client.putcmd("PASS " + PASSWORD)
        client.putcmd("NOOP")
        assert_silent(client.sock, 0.4)
        assert client.getresp().startswith("331")
        assert client.getresp().startswith("230")
        assert client.getresp().startswith("200")
        client.putcmd("TYPE I")
        client.putcmd("SIZE ab/" + PIECE)
        assert_silent(client.sock, 0.4)
        assert client.getresp().startswith("200")
        assert client.getresp() == "213 100000"


def test_login_delay_holds_pass_only_and_not_other_sessions(storage_server):
    server = storage_server("--login-delay", DELAY)
    with contextlib.closing(server.ftp(login=False)) as slow, \
            contextlib.closing(server.ftp(login=False)) as other:
        assert slow.sendcmd("USER " + USER).startswith("331")
        slow.putcmd("PASS " + PASSWORD)
        assert other.sendcmd("NOOP").startswith("200")
        assert_silent(slow.sock, 0.4)
        assert slow.getresp().startswith("230")
        assert slow.sendcmd("NOOP").startswith("200")


def test_final_reply_delay_holds_the_226_and_later_commands(storage_server):
    server = storage_server("--final-reply-delay", DELAY)
    with contextlib.closing(server.ftp()) as client:
        sock = client.transfercmd("STOR up")
        sock.sendall(DATA)
        sock.close()
        client.putcmd("SIZE up")
        assert_silent(client.sock, 0.4)
        assert client.getresp().startswith("226")
        assert client.getresp() == "213 %d" % len(DATA)
        assert client.sendcmd("NOOP").startswith("200")
    assert (server.root / "ab" / "up").read_bytes() == DATA


def test_refused_rest(storage_server):
    server = storage_server("--refuse-rest")
    with contextlib.closing(server.ftp()) as client:
        with pytest.raises(ftplib.error_perm, match="^502"):
            client.sendcmd("REST 1000")
        assert retr(client)[0] == DATA


def test_retr_missing(storage_server):
    server = storage_server("--retr-missing")
    with contextlib.closing(server.ftp()) as client:
        assert client.sendcmd("SIZE " + PIECE) == "213 100000"
        with pytest.raises(ftplib.error_perm, match="^550"):
            client.transfercmd("RETR " + PIECE)


def test_pasv_names_another_address_but_listens_on_the_server(storage_server):
    server = storage_server("--pasv-address", "10.0.0.5")
    with contextlib.closing(server.ftp()) as client:
        reply = client.sendcmd("PASV")
        numbers = [int(n) for n in re.search(r"\(([\d,]+)\)",
                                             reply).group(1).split(",")]
        assert numbers[:4] == [10, 0, 0, 5]
        port = numbers[4] * 256 + numbers[5]
        # The command goes first, then the data connection is made.
        client.putcmd("RETR " + PIECE)
        with socket.create_connection((server.host, port), WAIT) as sock:
            assert client.getresp().startswith("1")
            assert read_all(sock) == DATA
        assert client.getresp().startswith("226")


# --- HTTP piece server ------------------------------------------------------


def test_http_piece_server(storage_server):
    server = storage_server("--http-port", "0")
    assert server.http_port > 0
    with urlopen(server.url("/ab/" + PIECE), timeout=WAIT) as r:
        assert r.status == 200 and r.read() == DATA
    for path in ("/ab/missing", "/ab/../ab/" + PIECE, "/ab", "/",
                 "/%2e%2e/%2e%2e/etc/passwd"):
        with pytest.raises(urllib.error.HTTPError) as info:
            urlopen(server.url(path), timeout=WAIT)
        assert info.value.code == 404 and info.value.read() == b"", path
    assert server.commands()[0] == "GET /ab/%s HTTP/1.1" % PIECE


def test_http_404_with_a_body(storage_server):
    server = storage_server("--http-port", "0", "--http-404-body", "300")
    with pytest.raises(urllib.error.HTTPError) as info:
        urlopen(server.url("/cd/missing"), timeout=WAIT)
    assert info.value.code == 404 and len(info.value.read()) == 300


@pytest.mark.parametrize("stall_after", [0, 5000])
def test_http_stall_after_headers(storage_server, stall_after):
    server = storage_server("--http-port", "0",
                            "--http-stall-after", str(stall_after))
    with socket.create_connection((server.host, server.http_port),
                                  WAIT) as sock:
        sock.sendall(b"GET /ab/%s HTTP/1.1\r\nHost: x\r\n\r\n" %
                     PIECE.encode())
        data = b""
        while b"\r\n\r\n" not in data or \
                len(data.split(b"\r\n\r\n", 1)[1]) < stall_after:
            block = sock.recv(65536)
            assert block
            data += block
        head, body = data.split(b"\r\n\r\n", 1)
        assert head.startswith(b"HTTP/1.0 200")
        assert b"Content-Length: 100000" in head
        assert body == DATA[:stall_after]
        assert_silent(sock)


def test_http_on_port_80_of_its_own_address(storage_server):
    if os.geteuid() != 0:
        pytest.skip("port 80 needs root")
    with socket.socket() as probe:
        probe.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            probe.bind(("127.0.0.9", 80))
        except OSError:
            pytest.skip("port 80 of 127.0.0.9 is taken")
    server = storage_server("--http-port", "80", host="127.0.0.9")
    assert server.http_port == 80
    url = "http://127.0.0.9/ab/" + PIECE
    with urlopen(url, timeout=WAIT) as r:
        assert r.read() == DATA


class _BytesReader:
    def __init__(self, data):
        self._data = data
        self._pos = 0

    def read(self, size):
        block = self._data[self._pos:self._pos + size]
        self._pos += len(block)
        return block
