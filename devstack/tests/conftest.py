import http.client
import json
import os
import select
import signal
import socket
import subprocess
import sys
import urllib.parse

import pytest

DEVSTACK = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, DEVSTACK)

from corvane_codec import encode_value  # noqa: E402

KEY = "4.2.7"
USER, PASSWORD = "alice", "s3cret+/="
STORAGE = ["dak:127.0.0.1:2121:up1:pw1:11", "wem:127.0.0.1:2122:up2:pw:2:12",
           "zor:127.0.0.1:2123:up3:pw3:13"]


class ControlServer:
    """One control service process on free loopback ports."""

    def __init__(self, *extra, db=None):
        args = [sys.executable, os.path.join(DEVSTACK, "control_server.py"),
                "--port", "0", "--log-port", "0", "--user", f"{USER}:{PASSWORD}"]
        for server in STORAGE:
            args += ["--storage", server]
        if db:
            args += ["--db", db]
        self.proc = subprocess.Popen(args + list(extra), stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
        ready, _, _ = select.select([self.proc.stdout], [], [], 10)
        line = self.proc.stdout.readline() if ready else ""
        if not line.startswith("READY "):
            self.proc.kill()
            self.proc.wait()
            raise RuntimeError("no READY line: %r %s" % (line, self.proc.stderr.read()))
        self.ready_line = line
        fields = dict(part.split("=") for part in line.split()[1:])
        self.port = int(fields["port"])
        self.log_port = int(fields["log_port"])
        self.cookie = None

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(10)
        finally:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()
            self.proc.stdout.close()
            self.proc.stderr.close()

    def request(self, method, target, body=None, headers=None, port=None, cookie=True):
        """(status, headers, body bytes) of one request."""
        conn = http.client.HTTPConnection("127.0.0.1", port or self.port, timeout=10)
        try:
            all_headers = dict(headers or {})
            if cookie and self.cookie:
                all_headers["Cookie"] = self.cookie
            conn.request(method, target, body=body, headers=all_headers)
            resp = conn.getresponse()
            return resp.status, resp.headers, resp.read()
        finally:
            conn.close()

    def raw(self, data, port=None):
        """The whole reply to request bytes sent as they are."""
        with socket.create_connection(("127.0.0.1", port or self.port), timeout=10) as sock:
            sock.sendall(data)
            chunks = []
            while True:
                chunk = sock.recv(65536)
                if not chunk:
                    return b"".join(chunks)
                chunks.append(chunk)

    def get(self, target, **kw):
        return self.request("GET", target, **kw)[2]

    def admin(self, method, path, value=None):
        body = json.dumps(value).encode() if value is not None else None
        status, _, data = self.request(method, "/_admin/" + path, body=body,
                                       headers={"Content-Type": "application/json"},
                                       cookie=False)
        return status, json.loads(data) if data.startswith((b"{", b"[")) else data

    def login_target(self, user=USER, password=PASSWORD, version=KEY, quote=True):
        enc = lambda text: encode_value(text, KEY)  # noqa: E731
        q = (lambda v: urllib.parse.quote(v, safe="")) if quote else (lambda v: v)
        return ("/member/login_act.php?nServiceNo=%s&sId=%s&sPassword=%s"
                "&emPart=vesk&sVersion=%s&emConfig=Y"
                % (q(enc("1")), q(enc(user)), q(enc(password)), version))

    def login(self, **kw):
        status, headers, body = self.request("GET", self.login_target(**kw), cookie=False)
        cookie = headers.get("Set-Cookie")
        if cookie:
            self.cookie = cookie.split(";")[0]
        return body


@pytest.fixture(scope="module")
def shared_server():
    srv = ControlServer()
    try:
        yield srv
    finally:
        assert srv.stop() == 0


@pytest.fixture
def server(shared_server):
    """The module's service, emptied for each test."""
    status, _ = shared_server.admin("POST", "reset")
    assert status == 200
    shared_server.cookie = None
    return shared_server


@pytest.fixture
def logged_in(server):
    server.login()
    assert server.cookie
    return server
