"""Tests of scripts/vsftpd-fixture: a private vsftpd that serves like a
storage server (needs root, as the script does)."""

import contextlib
import ftplib
import io
import os
import pathlib
import re
import shutil
import subprocess
import tempfile

import pytest

SCRIPT = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__)))), "scripts", "vsftpd-fixture")
USER = "veskftp"
PASSWORD = "pw for tests"
DATA = os.urandom(300000)

pytestmark = pytest.mark.skipif(
    os.geteuid() != 0 or not os.access("/usr/sbin/vsftpd", os.X_OK),
    reason="needs root and Debian's vsftpd")


def fixture(*args):
    return subprocess.run([SCRIPT, *args], capture_output=True, text=True,
                          timeout=60)


@pytest.fixture
def vsftpd_root():
    # The test user must reach the root, so it does not lie under the
    # pytest folder, which only root may enter.
    root = tempfile.mkdtemp(prefix="vesk-vsftpd-")
    try:
        yield pathlib.Path(root)
    finally:
        shutil.rmtree(root)


@pytest.fixture
def vsftpd_server(tmp_path, vsftpd_root):
    root = vsftpd_root
    (root / "ab").mkdir(parents=True)
    (root / "ab" / "piece").write_bytes(DATA)
    state = tmp_path / "state"
    started = fixture("start", "--port", "0", "--root", str(root),
                      "--user", USER, "--password", PASSWORD,
                      "--state", str(state), "--pasv-ports", "42000-42049")
    assert started.returncode == 0, started.stderr
    match = re.fullmatch(r"READY port=(\d+)\n", started.stdout)
    assert match, started.stdout
    try:
        yield int(match.group(1)), root
    finally:
        assert fixture("stop", "--state", str(state)).returncode == 0
        assert not (state / "vsftpd.pid").exists()


def session(port):
    client = ftplib.FTP()
    client.connect("127.0.0.1", port, timeout=10)
    client.login(USER, PASSWORD)
    client.voidcmd("TYPE I")
    return client


def test_download_resume_and_size(vsftpd_server):
    port, _ = vsftpd_server
    with contextlib.closing(session(port)) as client:
        assert client.pwd() == "/"
        client.cwd("ab")
        assert client.sendcmd("SIZE piece") == "213 300000"
        received = io.BytesIO()
        client.retrbinary("RETR piece", received.write, rest=1000)
        assert received.getvalue() == DATA[1000:]
        reply = client.sendcmd("PASV")
        numbers = [int(n) for n in re.search(r"\(([\d,]+)\)",
                                             reply).group(1).split(",")]
        assert numbers[:4] == [127, 0, 0, 1]
        assert 42000 <= numbers[4] * 256 + numbers[5] <= 42049


def test_resumed_upload_and_size_after_an_unread_store_reply(vsftpd_server):
    port, root = vsftpd_server
    with contextlib.closing(session(port)) as client:
        client.cwd("ab")
        client.storbinary("STOR up", io.BytesIO(DATA[:100000]))
        sock = client.transfercmd("STOR up", 100000)
        sock.sendall(DATA[100000:])
        sock.close()
        client.putcmd("TYPE I")
        client.putcmd("SIZE up")
        assert client.getresp().startswith("226")
        assert client.getresp().startswith("200")
        assert client.getresp() == "213 300000"
    assert (root / "ab" / "up").read_bytes() == DATA


def test_refuses_a_wrong_password_and_other_users(vsftpd_server):
    port, _ = vsftpd_server
    for user, password in ((USER, "wrong"), ("root", PASSWORD)):
        client = ftplib.FTP()
        client.connect("127.0.0.1", port, timeout=10)
        with contextlib.closing(client):
            with pytest.raises(ftplib.error_perm, match="^530"):
                client.login(user, password)


def test_stop_ends_open_sessions(tmp_path, vsftpd_root):
    state = tmp_path / "state"
    started = fixture("start", "--port", "0", "--root", str(vsftpd_root),
                      "--user", USER, "--password", PASSWORD,
                      "--state", str(state))
    try:
        assert started.returncode == 0, started.stderr
        client = session(int(started.stdout.split("=")[1]))
        with contextlib.closing(client):
            assert fixture("stop", "--state", str(state)).returncode == 0
            with pytest.raises((EOFError, OSError)):
                client.voidcmd("NOOP")
    finally:
        fixture("stop", "--state", str(state))


def test_refuses_a_root_the_user_cannot_reach(tmp_path):
    # tmp_path lies in a folder that only root may enter.
    state = tmp_path / "state"
    started = fixture("start", "--port", "0", "--root", str(tmp_path / "r"),
                      "--user", USER, "--password", PASSWORD,
                      "--state", str(state))
    fixture("stop", "--state", str(state))
    assert started.returncode == 1 and started.stdout == ""
    assert "cannot reach" in started.stderr
