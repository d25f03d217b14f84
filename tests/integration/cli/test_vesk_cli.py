"""End-to-end tests of the `vesk` command against the local Corvane service.

Run by CTest (vesk_cli_test) with the path of the built command in VESK_CLI.
"""
import hashlib
import json
import os
import pty
import select
import shlex
import signal
import subprocess
import sys
import time

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "devstack"))
from local_service import LocalService, random_file  # noqa: E402

VESK = os.environ.get("VESK_CLI", "")
PASSWORD = "pw-Zq81+/xk"
RUN_TIMEOUT = 120

pytestmark = pytest.mark.skipif(not os.path.isfile(VESK), reason="VESK_CLI does not name the built vesk command")


def md5(path):
    digest = hashlib.md5()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def run(args, env, timeout=RUN_TIMEOUT, **kw):
    return subprocess.run([VESK] + args, env=env, capture_output=True, text=True, timeout=timeout, **kw)


def events(stdout):
    """Every line of a --json run parsed; a line that is not JSON fails the test."""
    return [json.loads(line) for line in stdout.splitlines() if line.strip()]


@pytest.fixture(scope="module")
def service():
    with LocalService(types=["dak", "wem", "zor"], user=("alice", PASSWORD)) as s:
        yield s


@pytest.fixture(scope="module")
def published(service):
    """A 12 MB file on the service: (file number, local path)."""
    path = random_file(os.path.join(service.workdir, "movie.bin"), 12_000_000)
    return service.publish(path), path


def test_download_json_events_and_file(service, published, tmp_path):
    file_no, source = published
    result = run(["--json", "download", str(file_no), str(tmp_path)], service.environment())
    assert result.returncode == 0, result.stderr
    lines = events(result.stdout)
    assert lines, "no JSON events"
    assert all(e["event"] == "progress" for e in lines[:-1])
    end = lines[-1]
    assert end["event"] == "end" and end["result"] == "complete" and end["status"] == 0
    assert end["done"] == end["total"] == os.path.getsize(source)
    assert end["path"] == str(tmp_path / "movie.bin")
    # The bytes per server type add up to the file: every piece came from one of the three.
    assert sum(end["by_type"].values()) == end["total"]
    assert md5(end["path"]) == md5(source)


def test_download_name_and_info(service, published, tmp_path):
    file_no, source = published
    result = run(["download", str(file_no), str(tmp_path), "--name", "copy.bin"], service.environment())
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == str(tmp_path / "copy.bin")
    assert md5(tmp_path / "copy.bin") == md5(source)
    info = run(["info", str(file_no)], service.environment())
    assert info.returncode == 0 and info.stdout == "movie.bin\t%d\n" % os.path.getsize(source)
    info = run(["--json", "info", str(file_no)], service.environment())
    assert events(info.stdout) == [{"event": "info", "file_no": file_no, "name": "movie.bin",
                                    "size": os.path.getsize(source)}]


def test_upload_json_then_download_back(service, tmp_path):
    source = random_file(str(tmp_path / "up.bin"), 9_000_000)
    result = run(["--json", "upload", source, "--name", "uploaded.bin"], service.environment())
    assert result.returncode == 0, result.stderr
    lines = events(result.stdout)
    end = lines[-1]
    assert end["event"] == "end" and end["result"] == "complete" and end["file_no"] > 0
    assert end["done"] == end["total"] == 9_000_000
    down = tmp_path / "down"
    down.mkdir()
    back = run(["download", str(end["file_no"]), str(down)], service.environment())
    assert back.returncode == 0, back.stderr
    assert md5(down / "uploaded.bin") == md5(source)


@pytest.mark.parametrize("args, env_change, status, text", [
    ([], {}, 2, "no command"),
    (["fly"], {}, 2, "unknown command"),
    (["download"], {}, 2, "wrong number"),
    (["download", "0"], {}, 2, "positive"),
    (["download", "12x"], {}, 2, "positive"),
    (["info", "1", "--resume"], {}, 2, "--resume"),
    (["download", "1", "--name", "../up"], {}, 2, "plain file name"),
    (["--password", PASSWORD, "login"], {}, 2, "never taken from the command line"),
    (["--port", "99999", "login"], {}, 2, "--port"),
    (["login"], {"VESK_ID": ""}, 2, "VESK_ID"),
    (["login"], {"VESK_PASSWORD": "wrong"}, 4, "login refused"),
    (["login"], {"VESK_ID": "mallory"}, 4, "login refused"),
    (["login"], {"VESK_VERSION": "4.0.0"}, 5, "newer library"),
    (["info", "987654"], {}, 1, "not known"),
    (["download", "987654"], {}, 1, "not known"),
    (["login"], {}, 0, "logged in as alice"),
])
def test_exit_statuses(service, tmp_path, args, env_change, status, text):
    env = service.environment()
    env.update(env_change)
    result = run(args, env, cwd=str(tmp_path))
    assert result.returncode == status, (result.stdout, result.stderr)
    assert text in result.stderr
    assert PASSWORD not in result.stdout + result.stderr


def test_help_lists_the_exit_statuses():
    result = subprocess.run([VESK, "--help"], capture_output=True, text=True, timeout=10)
    assert result.returncode == 0
    for line in ("0    success", "1    failed", "2    bad usage", "3    paused", "4    login refused",
                 "5    a newer library"):
        assert line in result.stdout


def test_host_and_port_flags_override_the_environment(service):
    env = service.environment()
    env["VESK_CONTROL_HOST"] = "192.0.2.1"  # nothing listens there
    env["VESK_CONTROL_PORT"] = "9"
    result = run(["--host", "127.0.0.1", "--port", str(service.control_port), "login"], env)
    assert result.returncode == 0, result.stderr


@pytest.fixture()
def slow_service():
    """A 2 MB file of 200 kB pieces from storage servers that throttle each transfer (60 kB/s after a first
    burst): a piece takes about 2 s, the download about 4 s (the slow-transfer check relaxed to match)."""
    with LocalService(types=["dak", "wem", "zor"], user=("alice", PASSWORD),
                      control_options=["--check-size", "1000", "--check-time", "30", "--piece-size", "200000"],
                      server_options=["--retr-rate", "60000"]) as s:
        path = random_file(os.path.join(s.workdir, "slow.bin"), 2_000_000)
        yield s, s.publish(path), path


def interrupt_when(args, env, ready, interrupts=1):
    """Runs vesk --json ARGS, sends SIGINT once a JSON event satisfies ready (bounded wait), a second one 50 ms
    later when asked; (exit status, stdout, stderr)."""
    proc = subprocess.Popen([VESK, "--json"] + args, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True)
    try:
        deadline = time.monotonic() + 30
        started = False
        while time.monotonic() < deadline and not started:
            readable, _, _ = select.select([proc.stdout], [], [], 1)
            if readable:
                line = proc.stdout.readline()
                if not line:
                    break
                started = ready(json.loads(line))
        assert started, "no progress before the deadline"
        proc.send_signal(signal.SIGINT)
        if interrupts == 2:
            time.sleep(0.05)
            proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    return proc.returncode, out, err


def resume_command(err):
    """The command vesk printed after "resume with:", split as a shell would."""
    return shlex.split(err.split("resume with:")[1].strip().splitlines()[0])


@pytest.mark.parametrize("interrupts", [1, 2])
def test_sigint_pauses_and_the_printed_command_resumes(slow_service, tmp_path, interrupts):
    """One SIGINT pauses through the library's stop; a second one closes the library at once. Either way the
    exit status is 3 and the printed command finishes the file."""
    service, file_no, source = slow_service
    env = service.environment()
    status, out, err = interrupt_when(["download", str(file_no), str(tmp_path)], env,
                                      lambda e: e["event"] == "progress" and e["done"] > 0, interrupts)
    assert status == 3, err
    end = events(out)[-1]
    assert end["result"] == "paused" and 0 < end["done"] < end["total"]
    assert "resume with:" in err
    assert ("vesk: closing" in err) == (interrupts == 2)
    command = resume_command(err)
    assert command[:3] == ["vesk", "download", str(file_no)] and command[-1] == "--resume"
    result = subprocess.run([VESK] + command[1:] + ["--json"], env=env, capture_output=True, text=True,
                            timeout=RUN_TIMEOUT)
    assert result.returncode == 0, result.stderr
    end = events(result.stdout)[-1]
    assert end["result"] == "complete"
    assert md5(tmp_path / "slow.bin") == md5(source)


def read_pty(fd, proc, timeout):
    out = b""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        ready, _, _ = select.select([fd], [], [], 0.2)
        if ready:
            try:
                chunk = os.read(fd, 4096)
            except OSError:
                break
            if not chunk:
                break
            out += chunk
        elif proc.poll() is not None:
            break
    return out.decode(errors="replace")


def test_progress_line_on_a_terminal(slow_service, tmp_path):
    service, file_no, source = slow_service
    parent, child = pty.openpty()
    proc = subprocess.Popen([VESK, "download", str(file_no), str(tmp_path)], env=service.environment(),
                            stdin=child, stdout=child, stderr=child)
    os.close(child)
    try:
        out = read_pty(parent, proc, RUN_TIMEOUT)
        proc.wait(timeout=10)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        os.close(parent)
    assert proc.returncode == 0, out
    redraws = [part for part in out.split("\r\x1b[K") if part.strip()]
    assert len(redraws) >= 3, out  # redrawn a few times a second over a few seconds
    final = redraws[-1].splitlines()[0]
    assert final.lstrip().startswith("100.0%") and "1.9 MiB / 1.9 MiB" in final, final
    assert "workers" in redraws[0] and "dak" in redraws[0]
    assert md5(tmp_path / "slow.bin") == md5(source)


class LoginAtPrompt:
    """`vesk login` on a pseudo-terminal without VESK_PASSWORD, waited for (bounded) until it asks."""

    def __init__(self, service):
        env = service.environment()
        del env["VESK_PASSWORD"]
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            os.execve(VESK, [VESK, "login"], env)
        self.out = b""
        deadline = time.monotonic() + 20
        while b"Password for alice:" not in self.out and time.monotonic() < deadline:
            ready, _, _ = select.select([self.fd], [], [], 0.2)
            if ready:
                self.out += os.read(self.fd, 1024)

    def asked(self):
        return b"Password for alice:" in self.out

    def rest(self, timeout=20):
        """Everything it writes until it closes the terminal; its exit status."""
        text = b""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            ready, _, _ = select.select([self.fd], [], [], 0.2)
            if not ready:
                continue
            try:
                chunk = os.read(self.fd, 4096)
            except OSError:
                break
            if not chunk:
                break
            text += chunk
        return text.decode(errors="replace"), self.wait()

    def wait(self):
        _, status = os.waitpid(self.pid, 0)
        self.pid = None
        return os.waitstatus_to_exitcode(status)

    def close(self):
        if self.pid is not None:
            os.kill(self.pid, signal.SIGKILL)
            os.waitpid(self.pid, 0)
        os.close(self.fd)


def test_password_prompt_does_not_echo_and_never_shows(service):
    login = LoginAtPrompt(service)
    try:
        assert login.asked()
        # The arguments of the running process do not hold it (it was never given there).
        with open("/proc/%d/cmdline" % login.pid, "rb") as f:
            assert PASSWORD.encode() not in f.read()
        os.write(login.fd, PASSWORD.encode() + b"\n")
        rest, status = login.rest()
    finally:
        login.close()
    assert status == 0, rest
    assert "logged in as alice" in rest
    assert PASSWORD not in login.out.decode(errors="replace") + rest
    # Nor do the library's logs.
    logs = os.path.join(service.workdir, "logs")
    for name in os.listdir(logs):
        with open(os.path.join(logs, name), "rb") as f:
            assert PASSWORD.encode() not in f.read(), name


def test_ctrl_c_at_the_password_prompt_puts_the_echo_back(service):
    import termios
    login = LoginAtPrompt(service)
    try:
        assert login.asked()
        assert not termios.tcgetattr(login.fd)[3] & termios.ECHO  # echo off while it waits
        os.write(login.fd, b"\x03")  # Ctrl-C on the terminal
        assert login.wait() == 130
        assert termios.tcgetattr(login.fd)[3] & termios.ECHO
    finally:
        login.close()


@pytest.fixture()
def slow_upload_service():
    """Storage servers that take in each piece slowly (60 kB/s after a first burst): an upload of 2 MB in
    200 kB pieces takes a few seconds."""
    with LocalService(types=["dak", "wem", "zor"], user=("alice", PASSWORD),
                      control_options=["--piece-size", "200000"], server_options=["--stor-rate", "60000"]) as s:
        yield s


def test_sigint_pauses_an_upload_and_the_printed_command_completes_it(slow_upload_service, tmp_path):
    service = slow_upload_service
    source = random_file(str(tmp_path / "big.bin"), 2_000_000)
    env = service.environment()
    status, out, err = interrupt_when(["upload", source], env, lambda e: e["event"] == "progress")
    assert status == 3, err
    assert events(out)[-1]["result"] == "paused"
    command = resume_command(err)
    assert command[:2] == ["vesk", "upload"]
    result = subprocess.run([VESK] + command[1:] + ["--json"], env=env, capture_output=True, text=True,
                            timeout=RUN_TIMEOUT)
    assert result.returncode == 0, result.stderr
    file_no = events(result.stdout)[-1]["file_no"]
    down = tmp_path / "down"
    down.mkdir()
    back = run(["download", str(file_no), str(down)], env)
    assert back.returncode == 0, back.stderr
    assert md5(down / "big.bin") == md5(source)


def test_failed_download_reports_the_error_code_and_its_meaning(tmp_path):
    """Every storage server gone: the download fails with error 1, which the end event and the message name
    although the library has destroyed the job by the time the call returns."""
    with LocalService(types=["wem", "zor", "wem"], user=("alice", PASSWORD)) as service:
        file_no = service.publish(random_file(os.path.join(service.workdir, "gone.bin"), 3_000_000))
        for k in range(len(service.servers)):
            service.kill_server(k)
        result = run(["--json", "download", str(file_no), str(tmp_path)], service.environment())
    assert result.returncode == 1, result.stderr
    end = events(result.stdout)[-1]
    assert (end["result"], end["error"], end["error_text"]) == ("failed", 1, "FTP connection failed")
    assert "failed: error 1 (FTP connection failed)" in result.stderr
