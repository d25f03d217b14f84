"""End-to-end tests of the `vesk` command against the local Corvane service.

Run by CTest (vesk_cli_test) with the path of the built command in VESK_CLI.
"""
import contextlib
import fcntl
import hashlib
import json
import os
import pty
import re
import select
import shlex
import signal
import socket
import struct
import subprocess
import sys
import termios
import threading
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


@contextlib.contextmanager
def running(args, env):
    """vesk ARGS started with pipes for its output; killed on the way out if it is still running."""
    proc = subprocess.Popen([VESK] + args, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        yield proc
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()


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
    # Done and percent only grow, also in the steps after the job has ended and its counts are gone.
    assert [e["done"] for e in lines] == sorted(e["done"] for e in lines)
    assert [e["percent"] for e in lines] == sorted(e["percent"] for e in lines)
    end = lines[-1]
    assert end["event"] == "end" and end["result"] == "complete" and end["status"] == 0
    assert (end["error"], end["error_code"], end["error_text"]) == (0, "", "")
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
    lines = events(info.stdout)
    assert lines[0] == {"event": "info", "file_no": file_no, "name": "movie.bin", "size": os.path.getsize(source)}
    assert [(e["event"], e["result"], e["status"]) for e in lines[1:]] == [("end", "complete", 0)]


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


class FakeControlServer:
    """A port on loopback that is no control server: "silent" takes connections and never answers, "text"
    answers every request with a plain page, "closed" has nothing listening (its port was free a moment
    ago)."""

    def __init__(self, kind):
        self.kind = kind
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.held = []
        self.stopping = threading.Event()
        self.thread = None
        if kind == "closed":
            self.listener.close()
            return
        self.listener.listen(16)
        self.listener.settimeout(0.2)
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while not self.stopping.is_set():
            try:
                conn, _ = self.listener.accept()
            except OSError:
                continue
            if self.kind == "text":
                conn.settimeout(2)
                try:
                    conn.recv(65536)
                    conn.sendall(b"HTTP/1.0 200 OK\r\nContent-Type: text/plain\r\n\r\nhello, this is no control server\n")
                except OSError:
                    pass
                conn.close()
            else:
                self.held.append(conn)

    def close(self):
        self.stopping.set()
        if self.thread is not None:
            self.thread.join(5)
            self.listener.close()
        for conn in self.held:
            conn.close()


@pytest.fixture(scope="module")
def fake_servers():
    servers = {kind: FakeControlServer(kind) for kind in ("silent", "text", "closed")}
    yield servers
    for server in servers.values():
        server.close()


@pytest.fixture(scope="module")
def fake_ports(fake_servers):
    return {kind: str(server.port) for kind, server in fake_servers.items()}


def test_ctrl_c_while_logging_in_ends_with_130_and_its_end_event(service, fake_servers):
    silent = fake_servers["silent"]
    env = service.environment()
    env["VESK_CONTROL_PORT"] = str(silent.port)
    held = len(silent.held)
    with running(["--json", "login"], env) as proc:
        deadline = time.monotonic() + 20
        while len(silent.held) == held and time.monotonic() < deadline:
            time.sleep(0.02)
        assert len(silent.held) > held, "vesk never connected"
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=20)
    assert proc.returncode == 130, err
    assert "vesk: interrupted" in err
    lines = events(out)
    assert [(e["event"], e["result"], e["status"]) for e in lines] == [("end", "interrupted", 130)]


def expand(items, tmp_path, fake_ports):
    """Test table values with {tmp}, {silent}, {text} and {closed} filled in."""
    values = dict(fake_ports, tmp=str(tmp_path))
    if isinstance(items, dict):
        return {name: value.format(**values) for name, value in items.items()}
    return [item.format(**values) for item in items]


# Runs that end before or at the login, or at a local check: the arguments, changes to the environment,
# the exit status and a text of standard error. The cases marked "options read" fail after the command line
# was read, so that a --json run of them still ends with its end event.
EXIT_CASES = [
    ([], {}, 2, "no command", False),
    (["fly"], {}, 2, "unknown command", False),
    (["download"], {}, 2, "wrong number", False),
    (["download", "0"], {}, 2, "positive", False),
    (["download", "12x"], {}, 2, "positive", False),
    (["info", "1", "--resume"], {}, 2, "--resume", False),
    (["download", "1", "--name", "../up"], {}, 2, "plain file name", False),
    (["download", "1", "--resume", "--force"], {}, 2, "exclude each other", False),
    (["download", "1", "-o", "{tmp}/a.bin", "--name", "b.bin"], {}, 2, "leave out DIR and --name", False),
    (["download", "1", "-o", "{tmp}/"], {}, 2, "ends in a file name", False),
    (["upload", "x", "-o", "y"], {}, 2, "download only", False),
    (["--password", PASSWORD, "login"], {}, 2, "never taken from the command line", False),
    (["--password=" + PASSWORD, "login"], {}, 2, "never taken from the command line", False),
    (["--port", "99999", "login"], {}, 2, "--port", False),
    (["--timeout", "0", "login"], {}, 2, "--timeout needs whole seconds", False),
    (["--timeout", "1.5", "login"], {}, 2, "--timeout needs whole seconds", False),
    (["--limit-rate", "5X", "download", "1"], {}, 2, "--limit-rate needs", False),
    (["--limit-rate", "-1", "download", "1"], {}, 2, "--limit-rate needs", False),
    (["--limit-rate", "1M", "info", "1"], {}, 2, "does not apply", False),
    (["--json=yes", "login"], {}, 2, "takes no value", False),
    (["download", "1", "-o", "-"], {}, 2, "-o - would write the file to standard output, which vesk does not do", False),
    (["download", "1", "--name", "two\nlines.bin"], {}, 2, "holds control characters: 'two'$'\\n''lines.bin'", False),
    (["download", "1", "--name", "esc\x1b[31mred.bin"], {}, 2, "holds control characters: 'esc'$'\\033''[31mred.bin'",
     False),
    (["--retry", "x", "download", "1"], {}, 2, "--retry needs a number of attempts", False),
    (["--retry", "2", "info", "1"], {}, 2, "--retry does not apply to info", False),
    (["login"], {"VESK_ID": ""}, 2, "VESK_ID", True),
    (["login"], {"VESK_PASSWORD": "wrong"}, 4, "login refused for alice: wrong id or password", True),
    (["login"], {"VESK_ID": "mallory"}, 4, "login refused for mallory: wrong id or password", True),
    (["login"], {"VESK_VERSION": "4.0.0"}, 5, "newer library", True),
    (["login"], {"VESK_CONTROL_HOST": "nohost.invalid"}, 6, "unknown host nohost.invalid", True),
    (["login"], {"VESK_CONTROL_PORT": "{closed}"}, 6, "127.0.0.1:{closed} refused the connection", True),
    (["--timeout", "2", "login"], {"VESK_CONTROL_PORT": "{silent}"}, 6,
     "127.0.0.1:{silent} did not answer in time (request deadline 2 s", True),
    (["login"], {"VESK_CONTROL_PORT": "{text}"}, 6, "127.0.0.1:{text} did not answer as a control server", True),
    (["info", "987654"], {}, 1, "not known", True),
    (["download", "987654"], {}, 1, "not known", True),
    (["download", "987654", "{tmp}/none"], {}, 2, "no folder {tmp}/none: No such file or directory", True),
    (["download", "987654", "{tmp}/file"], {}, 2, "{tmp}/file is not a folder", True),
    # Local files are checked before the login: a wrong password is never tried.
    (["upload", "{tmp}/none"], {"VESK_PASSWORD": "wrong"}, 2, "cannot read {tmp}/none: No such file or directory",
     True),
    (["upload", "{tmp}"], {"VESK_PASSWORD": "wrong"}, 2, "cannot read {tmp}: Is a directory", True),
    (["upload", "{tmp}/empty"], {"VESK_PASSWORD": "wrong"}, 2, "{tmp}/empty is empty; the service stores no empty files",
     True),
    (["download", "1", "--name", "file"], {"VESK_PASSWORD": "wrong"}, 2,
     "{tmp}/file already exists; --resume continues it, --force overwrites it", True),
    (["download", "1", "-o", "{tmp}/sub"], {"VESK_PASSWORD": "wrong"}, 2, "{tmp}/sub is a folder", True),
    (["login"], {}, 0, "logged in as alice", True),
]


def exit_case_run(service, tmp_path, fake_ports, args, env_change, extra=()):
    (tmp_path / "file").write_bytes(b"an unrelated file")
    (tmp_path / "empty").write_bytes(b"")
    (tmp_path / "sub").mkdir()
    env = service.environment()
    env.update(expand(env_change, tmp_path, fake_ports))
    return run(list(extra) + expand(args, tmp_path, fake_ports), env, cwd=str(tmp_path))


@pytest.mark.parametrize("args, env_change, status, text, options_read", EXIT_CASES)
def test_exit_statuses(service, fake_ports, tmp_path, args, env_change, status, text, options_read):
    result = exit_case_run(service, tmp_path, fake_ports, args, env_change)
    assert result.returncode == status, (result.stdout, result.stderr)
    assert expand([text], tmp_path, fake_ports)[0] in result.stderr
    if status != 0:
        assert result.stdout == ""  # messages go to standard error only
    assert PASSWORD not in result.stdout + result.stderr
    assert (tmp_path / "file").read_bytes() == b"an unrelated file"


@pytest.mark.parametrize("args, env_change, status, text, options_read",
                         [case for case in EXIT_CASES if case[4]])
def test_every_json_run_ends_with_one_end_event(service, fake_ports, tmp_path, args, env_change, status, text,
                                                options_read):
    result = exit_case_run(service, tmp_path, fake_ports, args, env_change, ["--json"])
    assert result.returncode == status, (result.stdout, result.stderr)
    lines = events(result.stdout)
    ends = [e for e in lines if e["event"] == "end"]
    assert len(ends) == 1 and lines[-1] is ends[0], lines
    end = ends[0]
    assert end["status"] == status
    assert end["result"] == ("complete" if status == 0 else "failed")
    if status != 0:
        assert expand([text], tmp_path, fake_ports)[0] in end["message"]
    assert PASSWORD not in result.stdout


@pytest.mark.parametrize("args, first_line", [
    (["--help"], "usage: vesk [OPTIONS] COMMAND"),
    (["-h"], "usage: vesk [OPTIONS] COMMAND"),
    (["download", "--help"], "usage: vesk [OPTIONS] download FILE_NO [DIR]"),
    (["--help", "upload"], "usage: vesk [OPTIONS] upload PATH"),
    (["info", "-h"], "usage: vesk [OPTIONS] info FILE_NO"),
    (["login", "--json", "--help"], "usage: vesk [OPTIONS] login"),
    (["-V"], "vesk 4.2.7"),
    (["--version"], "vesk 4.2.7"),
])
def test_help_and_version(args, first_line):
    """Help and version need no settings and no server; the help of one command tells only of it."""
    result = subprocess.run([VESK] + args, capture_output=True, text=True, timeout=10, env={"PATH": "/usr/bin"})
    assert result.returncode == 0 and result.stderr == ""
    assert result.stdout.splitlines()[0].startswith(first_line), result.stdout
    if args[0] in ("download", "upload", "info", "login"):
        assert "Commands:" not in result.stdout


def test_help_lists_the_exit_statuses():
    result = subprocess.run([VESK, "--help"], capture_output=True, text=True, timeout=10)
    assert result.returncode == 0
    for line in ("0    success", "1    failed", "2    bad usage", "3    paused", "4    login refused",
                 "5    a newer library", "6    control server not reachable", "7    standard output could not",
                 "8    upload: another upload", "130  interrupted"):
        assert line in result.stdout


UNRELATED = b"an unrelated file of the user's, longer than nothing" * 400_000  # 20 MB: longer than the download


@pytest.mark.parametrize("flags, status, kept", [
    ([], 2, True),
    (["--force"], 0, False),
    (["--resume"], 0, False),
])
def test_an_existing_file_is_never_overwritten_by_surprise(service, published, tmp_path, flags, status, kept):
    """Without --resume or --force an existing file of the same name stays as it was; --force replaces it
    whole (also when it was longer), --resume makes it the file (its chunks do not match, so all are fetched)."""
    file_no, source = published
    target = tmp_path / "movie.bin"
    target.write_bytes(UNRELATED)
    result = run(["download", str(file_no), str(tmp_path)] + flags, service.environment())
    assert result.returncode == status, result.stderr
    if kept:
        assert target.read_bytes() == UNRELATED
        assert "%s already exists" % target in result.stderr and result.stdout == ""
    else:
        assert result.stdout.strip() == str(target)
        assert md5(target) == md5(source)


@pytest.mark.parametrize("flags, status, text", [
    ([], 2, "{target} already exists; --resume continues it, --force overwrites it"),
    (["--force"], 2, "cannot overwrite {target}: No such file or directory"),
    (["--resume"], 2, "cannot resume {target}: No such file or directory"),
])
def test_a_link_that_leads_nowhere_is_a_file_that_exists(service, published, tmp_path, flags, status, text):
    """A target that is a dangling link cannot be opened: the message names the path and the system's reason
    (as root too, for whom permissions never fail)."""
    file_no, _ = published
    target = tmp_path / "movie.bin"
    os.symlink(str(tmp_path / "gone" / "movie.bin"), target)
    result = run(["download", str(file_no), str(tmp_path)] + flags, service.environment())
    assert result.returncode == status, result.stderr
    assert text.format(target=target) in result.stderr
    assert os.path.islink(target) and not os.path.exists(tmp_path / "gone")


@pytest.mark.parametrize("output", ["{tmp}/deep/copy.bin", "copy.bin", "./deep/copy.bin"])
def test_output_path_gives_folder_and_name(service, published, tmp_path, output):
    file_no, source = published
    (tmp_path / "deep").mkdir()
    result = run(["download", str(file_no), "-o", output.format(tmp=tmp_path)], service.environment(),
                 cwd=str(tmp_path))
    assert result.returncode == 0, result.stderr
    expected = tmp_path / output.format(tmp=tmp_path)
    assert result.stdout.strip() == os.path.realpath(expected)
    assert md5(expected) == md5(source)


@pytest.mark.parametrize("args", [["login"], ["download", "{no}", "{tmp}"], ["upload", "{tmp}/q.bin"]])
def test_quiet_prints_no_progress_and_no_notes(service, published, tmp_path, args):
    """-q leaves standard error empty on success (no progress, no notes) and the result on standard output."""
    file_no, _ = published
    random_file(str(tmp_path / "q.bin"), 300_000)
    args = [a.format(no=file_no, tmp=tmp_path) for a in args]
    status, out = run_on_terminal(["-q"] + args, service.environment(), 80)
    assert status == 0, out
    lines = out.splitlines()
    if args[0] == "login":
        assert lines == []
    else:
        assert len(lines) == 1 and re.fullmatch(r"[\w/.-]+", lines[0]), out


def test_double_dash_ends_the_options(service, tmp_path):
    """A file whose name begins with "-" is uploaded after "--"; before it, the name is an unknown option."""
    source = random_file(str(tmp_path / "-dash.bin"), 100_000)
    env = service.environment()
    refused = run(["upload", "-dash.bin"], env, cwd=str(tmp_path))
    assert refused.returncode == 2 and "unknown option -dash.bin" in refused.stderr
    result = run(["--json", "upload", "--", "-dash.bin"], env, cwd=str(tmp_path))
    assert result.returncode == 0, result.stderr
    end = events(result.stdout)[-1]
    assert end["name"] == "-dash.bin" and end["file_no"] > 0
    down = tmp_path / "down"
    down.mkdir()
    back = run(["download", str(end["file_no"]), "-o", str(down / "back.bin")], env)
    assert back.returncode == 0, back.stderr
    assert md5(down / "back.bin") == md5(source)


def test_an_upload_of_bytes_the_service_holds_names_the_existing_file(service, tmp_path):
    source = random_file(str(tmp_path / "twice.bin"), 1_500_000)
    env = service.environment()
    first = run(["upload", source], env)
    assert first.returncode == 0, first.stderr
    file_no = int(first.stdout)
    again = run(["upload", source], env)
    assert again.returncode == 0, again.stderr
    assert again.stdout == "%d\n" % file_no
    assert "already holds these bytes as file %d; nothing was sent" % file_no in again.stderr
    again = run(["--json", "upload", source], env)
    end = events(again.stdout)[-1]
    assert (end["result"], end["status"], end["file_no"], end["existing"]) == ("complete", 0, file_no, True)
    assert end["avg_speed"] == 0


def test_an_upload_of_bytes_another_upload_is_storing_ends_with_its_own_status(slow_upload_service, tmp_path):
    """While one upload stores a file, an upload of the same bytes sends nothing and says so (status 8);
    the first one completes."""
    service = slow_upload_service
    source = random_file(str(tmp_path / "same.bin"), 2_000_000)
    env = service.environment()
    with running(["--json", "upload", source], env) as first:
        wait_for_event(first, lambda e: e["event"] == "progress")
        second = run(["--json", "upload", source], env)
        out, err = first.communicate(timeout=RUN_TIMEOUT)
    assert first.returncode == 0, err
    assert second.returncode == 8, second.stderr
    assert "another upload of these bytes is in progress (as file %d); nothing was sent" % events(out)[-1]["file_no"] \
        in second.stderr
    end = events(second.stdout)[-1]
    assert (end["result"], end["status"], end["error"]) == ("failed", 8, 7), end


@pytest.mark.parametrize("rate", ["0", "64M", "1.5g", "900000"])
def test_limit_rate_takes_curls_forms(service, published, tmp_path, rate):
    file_no, source = published
    result = run(["--limit-rate", rate, "download", str(file_no), str(tmp_path)], service.environment())
    assert result.returncode == 0, result.stderr
    assert md5(tmp_path / "movie.bin") == md5(source)


@pytest.mark.skipif(os.geteuid() == 0, reason="root reads and writes every file")
@pytest.mark.parametrize("command", ["upload", "download"])
def test_files_the_user_may_not_use_are_named_with_the_reason(service, published, tmp_path, command):
    file_no, _ = published
    locked = tmp_path / "locked"
    locked.mkdir()
    random_file(str(locked / "up.bin"), 1000)
    os.chmod(locked / "up.bin", 0)
    os.chmod(locked, 0o500)
    try:
        args = ["upload", str(locked / "up.bin")] if command == "upload" else ["download", str(file_no), str(locked)]
        result = run(args, service.environment())
    finally:
        os.chmod(locked, 0o700)
    assert result.returncode == 2
    assert "Permission denied" in result.stderr and str(locked) in result.stderr


TOOLS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools")


def test_manual_page_and_completion_know_every_option_and_status():
    """Each option of the help texts is in the manual page and the bash completion; each exit status of the
    help is in the manual page."""
    texts = [subprocess.run([VESK] + args, capture_output=True, text=True, timeout=10).stdout
             for args in (["--help"], ["download", "--help"], ["upload", "--help"])]
    options = set()
    for text in texts:
        for line in text.splitlines():
            match = re.match(r"^  (-\w, )?(--[\w-]*)", line)
            if match:
                options.update(part.strip(", ") for part in match.groups() if part)
    assert {"--limit-rate", "--timeout", "-q", "--force", "-o", "-V", "--"} <= options, options
    with open(os.path.join(TOOLS, "vesk.1"), encoding="utf-8") as f:
        manual = f.read().replace("\\-", "-")
    with open(os.path.join(TOOLS, "vesk.bash"), encoding="utf-8") as f:
        completion = f.read()
    assert [o for o in options if o not in manual] == []
    assert [o for o in options if not re.search(r"(^|[\s\"])%s($|[\s\"])" % re.escape(o), completion)] == []
    statuses = re.findall(r"^  (\d+) ", texts[0].split("Exit status:")[1], re.M)
    section = manual.split(".SH EXIT STATUS")[1].split(".SH")[0]
    assert statuses and [st for st in statuses if ".B %s\n" % st not in section] == []


def test_host_and_port_flags_override_the_environment(service):
    env = service.environment()
    env["VESK_CONTROL_HOST"] = "192.0.2.1"  # nothing listens there
    env["VESK_CONTROL_PORT"] = "9"
    result = run(["--host", "127.0.0.1", "--port", str(service.control_port), "login"], env)
    assert result.returncode == 0, result.stderr


@contextlib.contextmanager
def slow_download_service():
    """A 2 MB file of 200 kB pieces from storage servers that throttle each transfer (60 kB/s after a first
    burst): a piece takes about 2 s, the download about 4 s (the slow-transfer check relaxed to match)."""
    with LocalService(types=["dak", "wem", "zor"], user=("alice", PASSWORD),
                      control_options=["--check-size", "1000", "--check-time", "30", "--piece-size", "200000"],
                      server_options=["--retr-rate", "60000"]) as s:
        path = random_file(os.path.join(s.workdir, "slow.bin"), 2_000_000)
        yield s, s.publish(path), path


@pytest.fixture()
def slow_service():
    with slow_download_service() as s:
        yield s


@pytest.fixture(scope="module")
def shared_slow_service():
    """The slow service for tests that only download from it, each into a folder of its own."""
    with slow_download_service() as s:
        yield s


def interrupt_when(args, env, ready, interrupts=1):
    """Runs vesk --json ARGS, sends SIGINT once a JSON event satisfies ready (bounded wait), a second one 50 ms
    later when asked; (exit status, stdout, stderr)."""
    with running(["--json"] + args, env) as proc:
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
    paused_done = end["done"]
    command = resume_command(err)
    assert command[:3] == [VESK, "download", str(file_no)] and command[-1] == "--resume"
    result = subprocess.run(command + ["--json"], env=env, capture_output=True, text=True, timeout=RUN_TIMEOUT)
    assert result.returncode == 0, result.stderr
    lines = events(result.stdout)
    end = lines[-1]
    assert end["result"] == "complete"
    assert md5(tmp_path / "slow.bin") == md5(source)
    # The bytes already there count as done from the first step on, and done never goes back.
    done = [e["done"] for e in lines]
    assert done == sorted(done), done
    assert all(e["done"] >= e["skipped"] for e in lines)
    if lines[0]["event"] == "progress" and lines[0]["skipped"] > 0:
        assert lines[0]["done"] >= lines[0]["skipped"] > 0
    assert max(e["skipped"] for e in lines) <= paused_done
    # The resume says what it kept and what it fetched again, in the figures of its end event.
    kept = re.search(r"resume of slow\.bin: kept (.+) of the (.+) on disk \(the complete chunks at its start, "
                     r"each checked\); (.+) fetched again", result.stderr)
    assert kept, result.stderr
    assert kept.group(3) == "%.1f MiB" % ((end["total"] - end["skipped"]) / 1048576) or end["skipped"] == 0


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


def run_on_terminal(args, env, columns, term="xterm"):
    """Runs vesk ARGS on a pseudo-terminal of the given width; (exit status, everything it wrote)."""
    parent, child = pty.openpty()
    fcntl.ioctl(child, termios.TIOCSWINSZ, struct.pack("HHHH", 24, columns, 0, 0))
    env = dict(env, TERM=term) if term is not None else {k: v for k, v in env.items() if k != "TERM"}
    proc = subprocess.Popen([VESK] + args, env=env, stdin=child, stdout=child, stderr=child)
    os.close(child)
    try:
        out = read_pty(parent, proc, RUN_TIMEOUT)
        proc.wait(timeout=10)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
        os.close(parent)
    return proc.returncode, out


PROGRESS = re.compile(r"^ *(\d+\.\d)%")


def redraws_of(out):
    """The progress lines a run drew on its terminal, in order, each as the terminal shows it (the erase
    escape and trailing blanks taken off)."""
    lines = []
    for part in re.split(r"[\r\n]", out):
        text = part.replace("\x1b[K", "").rstrip(" ")
        if PROGRESS.match(text):
            lines.append(text)
    return lines


def test_progress_line_on_a_terminal(shared_slow_service, tmp_path):
    service, file_no, source = shared_slow_service
    status, out = run_on_terminal(["download", str(file_no), str(tmp_path)], service.environment(), 200)
    assert status == 0, out
    redraws = redraws_of(out)
    assert len(redraws) >= 3, out  # redrawn a few times a second over a few seconds
    final = redraws[-1]
    assert final.lstrip().startswith("100.0%") and "1.9 MiB / 1.9 MiB" in final, final
    # The end's line shows the average speed, not a current speed of nothing.
    assert re.search(r"[1-9][\d.]* [KM]iB/s avg", final) and "now" not in final, final
    assert "workers" in redraws[0] and "dak" in redraws[0]
    assert md5(tmp_path / "slow.bin") == md5(source)


@pytest.mark.parametrize("columns, term", [(80, "xterm"), (80, "dumb"), (80, None), (40, "xterm")])
def test_progress_line_fits_the_terminal_and_never_goes_back(shared_slow_service, tmp_path, columns, term):
    """Every redraw fits in one row (one column to spare, so no terminal wraps it), percent and bytes done
    never go back, and a terminal that cannot take escapes gets none (blanks cover a longer line instead)."""
    service, file_no, source = shared_slow_service
    status, out = run_on_terminal(["download", str(file_no), str(tmp_path)], service.environment(), columns, term)
    assert status == 0, out
    escapes = term not in ("dumb", None)
    assert ("\x1b" in out) == escapes, repr(out[:300])
    rows = [part for part in re.split(r"[\r\n]", out) if PROGRESS.match(part.replace("\x1b[K", ""))]
    assert len(rows) >= 3, out
    assert all(len(row.replace("\x1b[K", "")) < columns for row in rows), [r for r in rows if len(r) >= columns]
    percents = [float(PROGRESS.match(row).group(1)) for row in redraws_of(out)]
    assert percents == sorted(percents) and percents[-1] == 100.0, percents
    # However narrow, a line keeps percent and speed before anything else.
    assert all(re.search(r"B/s (now|avg)", row) for row in redraws_of(out)), redraws_of(out)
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
    for folder, _, names in os.walk(os.path.join(service.workdir, "logs")):
        for name in names:
            with open(os.path.join(folder, name), "rb") as f:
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


def test_sigint_pauses_an_upload_which_then_must_start_again(slow_upload_service, tmp_path):
    """A paused upload lives in its process only: vesk offers no resume command, it says that the upload
    must start again and prints the command that does."""
    service = slow_upload_service
    source = random_file(str(tmp_path / "big.bin"), 2_000_000)
    env = service.environment()
    status, out, err = interrupt_when(["upload", source], env, lambda e: e["event"] == "progress")
    assert status == 3, err
    assert events(out)[-1]["result"] == "paused"
    assert "resume with:" not in err
    assert "a later run cannot continue it, the upload must start again:" in err
    command = shlex.split(err.split("must start again:")[1].strip().splitlines()[0])
    assert command[:2] == [VESK, "upload"]
    result = subprocess.run(command + ["--json"], env=env, capture_output=True, text=True, timeout=RUN_TIMEOUT)
    assert result.returncode == 0, result.stderr
    file_no = events(result.stdout)[-1]["file_no"]
    down = tmp_path / "down"
    down.mkdir()
    back = run(["download", str(file_no), str(down)], env)
    assert back.returncode == 0, back.stderr
    assert md5(down / "big.bin") == md5(source)


def test_failed_download_reports_the_error_code_and_its_meaning(tmp_path):
    """Every storage server gone: the download fails. The library's last word on such a job is its server
    search giving up, which has no host code (0); a run that saw the connection failures first (error F1)
    names that. Either way the end event and the message agree, although the job is gone by then, and the
    message names a server that failed and the system's reason."""
    with LocalService(types=["wem", "zor", "wem"], user=("alice", PASSWORD)) as service:
        file_no = service.publish(random_file(os.path.join(service.workdir, "gone.bin"), 3_000_000))
        for k in range(len(service.servers)):
            service.kill_server(k)
        result = run(["--json", "download", str(file_no), str(tmp_path)], service.environment())
    assert result.returncode == 1, result.stderr
    end = events(result.stdout)[-1]
    assert end["result"] == "failed"
    assert (end["error"], end["error_text"]) in ((0, ""), (1, "FTP connection failed"))
    assert re.search(r"failed: storage server 127\.0\.\d+\.\d+:\d+ \((wem|zor)\): Connection refused", result.stderr)
    assert "see the logs in %s" % end["logs"] in result.stderr
    if end["error"] == 1:
        assert "(error F1, FTP connection failed)" in result.stderr


# ---------------------------------------------------------------------------------------------------------
# One writer per target, side by side.

def wait_for_event(proc, ready, timeout=30):
    """Reads --json events of a running vesk until one satisfies ready (bounded); that event."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        readable, _, _ = select.select([proc.stdout], [], [], 1)
        if readable:
            line = proc.stdout.readline()
            if not line:
                break
            event = json.loads(line)
            if ready(event):
                return event
    raise AssertionError("no such event before the deadline")


@pytest.mark.parametrize("second", [[], ["--force"], ["--resume"], ["--name", "slow.bin"]])
def test_a_second_run_never_touches_a_target_another_run_writes(shared_slow_service, tmp_path, second):
    """While one run writes the target, a second run on the same path is refused (status 2) with a message
    that says another run is writing it, whatever its flags; the first run's file comes out whole."""
    service, file_no, source = shared_slow_service
    env = service.environment()
    target = tmp_path / "slow.bin"
    with running(["--json", "download", str(file_no), str(tmp_path)], env) as first:
        wait_for_event(first, lambda e: e["event"] == "progress" and e["done"] > 0)
        other = run(["download", str(file_no), str(tmp_path)] + second, env)
        out, err = first.communicate(timeout=RUN_TIMEOUT)
    assert other.returncode == 2, other.stderr
    assert "%s is being written by another run of vesk; it is left as it is" % target in other.stderr
    assert first.returncode == 0, err
    assert md5(target) == md5(source)


def test_two_runs_started_at_once_on_one_target(shared_slow_service, tmp_path):
    """Two runs of the same download started together: one writes the file, the other is refused."""
    service, file_no, source = shared_slow_service
    env = service.environment()
    procs = [subprocess.Popen([VESK, "download", str(file_no), str(tmp_path)], env=env, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True) for _ in range(2)]
    results = [(p.returncode, out, err) for p in procs for out, err in [p.communicate(timeout=RUN_TIMEOUT)]]
    assert sorted(r[0] for r in results) == [0, 2], results
    refused = [r for r in results if r[0] == 2][0]
    assert "being written by another run" in refused[2] or "already exists" in refused[2], refused
    assert md5(tmp_path / "slow.bin") == md5(source)


def test_each_run_logs_into_a_folder_of_its_own(service, published, tmp_path):
    """Runs side by side with one log folder keep their logs apart (each names its own), and only the newest
    run folders are kept."""
    file_no, _ = published
    logs = tmp_path / "logs"
    logs.mkdir()
    for k in range(25):
        (logs / ("run-20000101-000000-%d" % k)).mkdir()
    env = dict(service.environment(), VESK_LOG_DIR=str(logs))
    folders = [tmp_path / "a", tmp_path / "b"]
    for folder in folders:
        folder.mkdir()
    procs = [subprocess.Popen([VESK, "--json", "download", str(file_no), str(folder)], env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) for folder in folders]
    ends = []
    for proc in procs:
        out, err = proc.communicate(timeout=RUN_TIMEOUT)
        assert proc.returncode == 0, err
        ends.append(events(out)[-1])
    own = [end["logs"] for end in ends]
    assert own[0] != own[1] and all(os.path.dirname(folder) == str(logs) for folder in own), own
    for folder in own:
        with open(os.path.join(folder, "DownloadLog.txt"), encoding="utf-8", errors="replace") as f:
            assert "Download:movie.bin:%d" % file_no in f.read()
    left = sorted(os.listdir(logs))
    assert len(left) == 20 and all(os.path.basename(folder) in left for folder in own), left


# ---------------------------------------------------------------------------------------------------------
# Figures.

def test_plain_progress_lines_carry_real_figures(shared_slow_service, tmp_path):
    """Standard error not a terminal: regular lines with the speed measured so far, a last line with the
    totals and the average speed."""
    service, file_no, source = shared_slow_service
    result = run(["download", str(file_no), str(tmp_path)], service.environment())
    assert result.returncode == 0, result.stderr
    lines = [line for line in result.stderr.splitlines() if line.startswith("download ")]
    assert len(lines) >= 2, result.stderr
    assert all(re.search(r"[1-9][\d.]* [KM]iB/s now", line) for line in lines[:-1]), lines
    final = lines[-1]
    assert "100.0%" in final and re.search(r"[1-9][\d.]* [KM]iB/s avg", final) and "now" not in final, final


def test_a_pause_early_shows_the_bytes_that_arrived(shared_slow_service, tmp_path):
    """A pause before the first plain line still ends with the figures the job reached."""
    service, file_no, source = shared_slow_service
    with subprocess.Popen([VESK, "download", str(file_no), str(tmp_path)], env=service.environment(),
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True) as proc:
        deadline = time.monotonic() + 20
        target = tmp_path / "slow.bin"
        while time.monotonic() < deadline and (not target.exists() or os.path.getsize(target) < 300_000):
            time.sleep(0.05)
        proc.send_signal(signal.SIGINT)
        _, err = proc.communicate(timeout=60)
    assert proc.returncode == 3, err
    final = [line for line in err.splitlines() if line.startswith("download ")][-1]
    assert float(re.search(r"(\d+\.\d)%", final).group(1)) > 0, err


def test_the_end_event_carries_the_jobs_own_figures(service, published, tmp_path):
    """A resume of a complete file moves nothing: everything was skipped, at no speed; a success carries no
    error."""
    file_no, source = published
    first = run(["download", str(file_no), str(tmp_path)], service.environment())
    assert first.returncode == 0, first.stderr
    again = run(["--json", "download", str(file_no), str(tmp_path), "--resume"], service.environment())
    assert again.returncode == 0, again.stderr
    end = events(again.stdout)[-1]
    size = os.path.getsize(source)
    assert (end["result"], end["done"], end["skipped"], end["avg_speed"]) == ("complete", size, size, 0), end
    assert (end["error"], end["error_code"], end["error_text"]) == (0, "", "")
    assert "kept %.1f MiB of the %.1f MiB on disk" % (size / 1048576, size / 1048576) in again.stderr
    assert md5(tmp_path / "movie.bin") == md5(source)


# ---------------------------------------------------------------------------------------------------------
# Standard output.

def test_a_closed_output_pipe_stops_the_run_cleanly(shared_slow_service, tmp_path):
    """vesk --json download N | head -1: the transfer is stopped, its working files go, status 7."""
    service, file_no, _ = shared_slow_service
    work = tmp_path / "work"
    work.mkdir()
    down = tmp_path / "down"
    down.mkdir()
    env = dict(service.environment(), TMPDIR=str(work))
    proc = subprocess.Popen([VESK, "--json", "download", str(file_no), str(down)], env=env, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True)
    try:
        proc.stdout.readline()
        proc.stdout.close()  # as head -1 does
        err = proc.stderr.read()
        proc.wait(timeout=60)
    finally:
        if proc.poll() is None:
            proc.kill()
            proc.wait()
    assert proc.returncode == 7, err
    assert "cannot write to standard output: Broken pipe; the download was stopped" in err
    assert os.listdir(work) == []  # the working folder with the job's folder and its lock


@pytest.mark.parametrize("args", [["info", "{no}"], ["login"], ["--json", "login"]])
def test_a_failed_write_to_standard_output_is_an_error(service, published, args):
    file_no, _ = published
    with open("/dev/full", "w") as full:
        result = subprocess.run([VESK] + [a.format(no=file_no) for a in args], env=service.environment(),
                                stdout=full, stderr=subprocess.PIPE, text=True, timeout=RUN_TIMEOUT)
    if args == ["login"]:
        assert result.returncode == 0, result.stderr  # it writes nothing there
    else:
        assert result.returncode == 7, result.stderr
        assert "cannot write to standard output: No space left on device" in result.stderr


# ---------------------------------------------------------------------------------------------------------
# Names from the control server.

@pytest.fixture(scope="module")
def odd_names(service):
    """Small files whose names hold a newline, a tab and a blank: {name: file number}. (The control server's XML
    carries no other control characters; an escape sequence is refused as --name in EXIT_CASES.)"""
    numbers = {}
    for k, name in enumerate(["bad\nname.bin", "tab\there.bin", "two words.bin"]):
        path = random_file(os.path.join(service.workdir, "odd%d.bin" % k), 100_000)
        numbers[name] = service.publish(path, name=name)
    return numbers


@pytest.mark.parametrize("name, shown, refused", [
    ("bad\nname.bin", "'bad'$'\\n''name.bin'", True),
    ("tab\there.bin", "'tab'$'\\t''here.bin'", True),
    ("two words.bin", "'two words.bin'", False),
])
def test_names_are_quoted_on_a_terminal_and_control_characters_refused(service, odd_names, tmp_path, name, shown,
                                                                       refused):
    file_no = odd_names[name]
    status, out = run_on_terminal(["info", str(file_no)], service.environment(), 120)
    assert status == 0, out
    assert out.splitlines()[0] == "%s\t100000" % shown, repr(out)
    piped = run(["info", str(file_no)], service.environment())
    assert piped.stdout == "%s\t100000\n" % name  # a pipe gets the name itself, as ls does
    result = run(["download", str(file_no), str(tmp_path)], service.environment())
    if refused:
        assert result.returncode == 1, result.stderr
        assert "names file %d %s, which holds control characters; give --name" % (file_no, shown) in result.stderr
        assert os.listdir(tmp_path) == []
        result = run(["download", str(file_no), str(tmp_path), "--name", "safe.bin"], service.environment())
        assert result.returncode == 0, result.stderr
    else:
        assert result.returncode == 0 and os.path.exists(tmp_path / name), result.stderr


# ---------------------------------------------------------------------------------------------------------
# Failures: their causes, and --retry.

def full_disk_command(folder, size):
    """The command prefix that runs vesk with folder as a tmpfs of size bytes in a mount namespace of its own."""
    return ["unshare", "-m", "sh", "-c", 'mount -t tmpfs -o size=%d tmpfs "$1" && shift && exec "$@"' % size, "sh",
            str(folder)]


@pytest.mark.skipif(os.geteuid() != 0, reason="mounting a small file system needs root")
def test_a_full_disk_names_the_disk_and_its_free_space_and_is_never_retried(service, published, tmp_path):
    file_no, source = published
    small = tmp_path / "small"
    small.mkdir()
    result = subprocess.run(full_disk_command(small, 1 << 20) + [VESK, "--json", "--retry", "3", "download",
                                                                 str(file_no), str(small)],
                            env=service.environment(), capture_output=True, text=True, timeout=RUN_TIMEOUT)
    assert result.returncode == 1, result.stderr
    lines = events(result.stdout)
    assert [e for e in lines if e["event"] == "retry"] == []
    assert (lines[-1]["error"], lines[-1]["error_code"]) == (6, "F8")
    assert re.search(r"failed: not enough disk space in %s for movie\.bin: [\d.]+ (KiB|MiB) free, the file needs "
                     r"11\.4 MiB \(No space left on device\) \(error F8, not enough disk space\)" % re.escape(str(small)),
                     result.stderr), result.stderr


def test_a_failed_upload_names_the_server_and_the_reason(tmp_path):
    with LocalService(types=["wem", "zor"], user=("alice", PASSWORD)) as service:
        for k in range(len(service.servers)):
            service.kill_server(k)
        source = random_file(str(tmp_path / "up.bin"), 1_000_000)
        result = run(["--json", "upload", source], service.environment())
    assert result.returncode == 1, result.stderr
    end = events(result.stdout)[-1]
    assert end["result"] == "failed" and end["error_code"] in ("F1", "F3"), end
    assert re.search(r"upload of up\.bin failed: storage server 127\.0\.\d+\.\d+:\d+: Connection refused \(error "
                     r"F[13], FTP (connection|upload) failed\); see the logs in ", result.stderr), result.stderr


def test_retry_takes_the_download_up_again_once_the_servers_are_back(tmp_path):
    """Every storage server unreachable: the download fails, waits, and goes on by itself once they are back;
    each attempt is said on standard error and as a retry event."""
    with LocalService(types=["wem", "zor", "wem"], user=("alice", PASSWORD)) as service:
        source = random_file(os.path.join(service.workdir, "back.bin"), 3_000_000)
        file_no = service.publish(source)
        for k in range(len(service.servers)):
            service.kill_server(k)
        with running(["--json", "--retry", "6", "download", str(file_no), str(tmp_path)],
                     service.environment()) as proc:
            retry = wait_for_event(proc, lambda e: e["event"] == "retry")
            service.restart_ended_servers()
            out, err = proc.communicate(timeout=RUN_TIMEOUT)
        assert md5(tmp_path / "back.bin") == md5(source)
    assert proc.returncode == 0, err
    assert (retry["attempt"], retry["retries"], retry["wait"]) == (2, 6, 1), retry
    assert "trying again in 1 s (attempt 2 of 7)" in err
    end = events(out)[-1]
    assert end["result"] == "complete" and end["attempt"] >= 2


# ---------------------------------------------------------------------------------------------------------
# Shell completion.

def complete_words(*words, cwd=None):
    script = 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _vesk; printf "%s\\n" "${COMPREPLY[@]}"'
    result = subprocess.run(["bash", "-c", script, "_", os.path.join(TOOLS, "vesk.bash")] + list(words),
                            capture_output=True, text=True, timeout=10, cwd=cwd)
    return [line for line in result.stdout.splitlines() if line]


@pytest.mark.parametrize("words, offered", [
    (["vesk", "upload", "my"], ["my file.bin"]),
    (["vesk", "upload", "ün"], ["ünï dir"]),
    (["vesk", "download", "1", "a"], ["a b dir"]),
    (["vesk", "download", ""], []),            # FILE_NO: nothing to offer
    (["vesk", "info", ""], []),
    (["vesk", "--lim"], ["--limit-rate"]),      # global options before the command
    (["vesk", "download", "1", "--ret"], ["--retry"]),
    (["vesk", "--json", "download", "1", "--fo"], ["--force"]),
    (["vesk", "--host", "x", "d"], ["download"]),
])
def test_completion_keeps_names_whole_and_offers_options_where_they_are_taken(tmp_path, words, offered):
    (tmp_path / "my file.bin").write_bytes(b"x")
    (tmp_path / "a b dir").mkdir()
    (tmp_path / "ünï dir").mkdir()
    assert complete_words(*words, cwd=str(tmp_path)) == offered


# ---------------------------------------------------------------------------------------------------------
# The documents.

TOP = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..")


def read_doc(name):
    with open(os.path.join(TOP, name), encoding="utf-8") as f:
        return f.read()


def test_one_numbering_of_the_error_codes():
    """The codes of Vesk_GetError as the header names them are the rows of the user guide's table, each with
    the code text whose row in the README's table has the same meaning; no document names an error by a
    bare number."""
    header = read_doc("include/vesk/vesk.h")
    macros = dict((name, int(value)) for name, value in re.findall(r"#define (VESK_ERROR_\w+) \(?(-?\d+)\)?", header))
    comment = re.search(r"Error of the current job: (.*?)\*/", header, re.S).group(1)
    words = dict((int(n), w) for n, w in re.findall(r"(\d) (FTP \w+|file open|disk space)", comment))
    assert sorted(words) == [1, 2, 3, 4, 5, 6], comment
    guide = read_doc("docs/user-guide.md")
    rows = re.findall(r"^\| (\d) \| `(VESK_ERROR_\w+)` \| `(\w+)` \| ([^|]+?) \|$", guide, re.M)
    meanings = dict(re.findall(r"^\| \d+ \| `(\w+)` \| [^|]+ \| ([^|]+?) \|$", read_doc("README.md"), re.M))
    by_code = {int(n): (name, text, meaning) for n, name, text, meaning in rows}
    assert set(words) <= set(by_code), rows
    for code, (name, text, meaning) in by_code.items():
        assert macros[name] == code, (name, code)
        assert text in meanings, text
    for code, w in words.items():
        _, text, meaning = by_code[code]
        assert meanings[text] == meaning, (code, text, meaning, meanings[text])
        assert w.split()[-1] in meaning.lower(), (w, meaning)
    for name in ("README.md", "docs/user-guide.md", "tools/vesk.1"):
        assert not re.search(r"\(error \d", read_doc(name)), name


def readme_vesk_lines():
    """The indented command lines of the README's section on `vesk`, up to its first paragraph after them."""
    section = read_doc("README.md").split("## The `vesk` command and installing")[1]
    block = re.search(r"\n\n((?:    .*\n)+)", section).group(1)
    return [line[4:] for line in block.splitlines()]


def test_the_readmes_vesk_lines_work_when_followed(service, published, tmp_path):
    """Followed literally from a fresh clone, but for the build (the one under test) and the port and file
    number of this service: the download lands in ~/Downloads, and the help prints."""
    file_no, source = published
    lines = readme_vesk_lines()
    assert lines[0].startswith("cmake -S . -B build/plain") and "--target vesk_cli" in lines[0], lines
    script = "\n".join(lines[1:]).replace("build/plain/tools/vesk", shlex.quote(VESK))
    script = script.replace("VESK_CONTROL_PORT=8080", "VESK_CONTROL_PORT=%d" % service.control_port)
    script = script.replace("download 1 ", "download %d " % file_no)
    env = service.environment()
    for name in ("VESK_CONTROL_HOST", "VESK_CONTROL_PORT", "VESK_ID"):
        del env[name]
    env["HOME"] = str(tmp_path)
    result = subprocess.run(["bash", "-euc", script], env=env, capture_output=True, text=True, timeout=RUN_TIMEOUT)
    assert result.returncode == 0, result.stderr
    assert md5(tmp_path / "Downloads" / "movie.bin") == md5(source)
    assert "usage: vesk" in result.stdout


def test_the_how_to_commands_work_when_followed(tmp_path):
    """The commands `scripts/demo --keep` prints, run one after another as printed: vesk against the
    service, a storage server stopped (the download still matches) and started again, the service stopped."""
    work = tmp_path / "work"
    state = work / "service"
    down = work / "down"
    down.mkdir(parents=True)
    service = subprocess.Popen([sys.executable, os.path.join(TOP, "devstack", "local_service.py"), "--types",
                                "dak,wem,zor,dak,wem,zor", "--state", str(state), "--user", "alice:" + PASSWORD],
                               stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        ready = service.stdout.readline()
        assert ready.startswith("READY"), ready
        source = random_file(str(work / "movie.bin"), 3_000_000)
        env = {k: v for k, v in os.environ.items() if not k.startswith("VESK_")}
        with open(state / "service.env") as f:
            for line in f:
                name, _, value = line.strip().partition("=")
                if name.startswith("VESK_"):
                    env[name] = shlex.split(value)[0]
        uploaded = run(["upload", source], env)
        assert uploaded.returncode == 0, uploaded.stderr
        file_no = int(uploaded.stdout)
        printed = subprocess.run([sys.executable, os.path.join(TOP, "devstack", "local_service.py"), "--how-to",
                                  "--state", str(state), "--vesk", VESK, "--file-no", str(file_no), "--upload",
                                  source, "--down", str(down), "--pid", str(service.pid)],
                                 capture_output=True, text=True, timeout=30, check=True).stdout
        lines = [line.strip() for line in printed.splitlines()]
        assert any("kill -USR1" in line for line in lines) and any("STORAGE1_PID" in line for line in lines), lines
        clean = {k: v for k, v in os.environ.items() if not k.startswith("VESK_")}
        done = ""
        for line in lines:
            if line.startswith("kill %d " % service.pid) or line == "kill %d" % service.pid:
                break
            done += line + "\n"
            if "download" in line:
                # Each download's copy matches, also with a storage server stopped.
                done += 'cmp %s %s\n' % (shlex.quote(source), shlex.quote(str(down / "copy.bin")))
        result = subprocess.run(["bash", "-euc", done], env=clean, capture_output=True, text=True,
                                timeout=RUN_TIMEOUT)
        assert result.returncode == 0, (done, result.stderr)
        restarted = service.stdout.readline()
        assert restarted.startswith("RESTARTED 1"), restarted
        last = [line for line in lines if line.startswith("kill %d" % service.pid)][0]
        subprocess.run(["bash", "-c", last], check=True, timeout=10)
        assert service.wait(timeout=30) == 0
    finally:
        if service.poll() is None:
            service.kill()
            service.wait()
