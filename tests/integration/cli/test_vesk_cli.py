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
    (["download", "1", "--name", "file"], {"VESK_PASSWORD": "wrong"}, 2,
     "{tmp}/file already exists; --resume continues it, --force overwrites it", True),
    (["download", "1", "-o", "{tmp}/sub"], {"VESK_PASSWORD": "wrong"}, 2, "{tmp}/sub is a folder", True),
    (["login"], {}, 0, "logged in as alice", True),
]


def exit_case_run(service, tmp_path, fake_ports, args, env_change, extra=()):
    (tmp_path / "file").write_bytes(b"an unrelated file")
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
                 "5    a newer library", "6    control server not reachable", "130  interrupted"):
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
    (["--resume"], 1, "download of movie.bin failed: cannot write {target}: No such file or directory (error 5, "
                      "file open failed)"),
])
def test_a_link_that_leads_nowhere_is_a_file_that_exists(service, published, tmp_path, flags, status, text):
    """The library cannot open a target that is a dangling link: the message names the path and the system's
    reason (as root too, for whom permissions never fail)."""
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


def test_progress_line_on_a_terminal(slow_service, tmp_path):
    service, file_no, source = slow_service
    status, out = run_on_terminal(["download", str(file_no), str(tmp_path)], service.environment(), 200)
    assert status == 0, out
    redraws = redraws_of(out)
    assert len(redraws) >= 3, out  # redrawn a few times a second over a few seconds
    final = redraws[-1]
    assert final.lstrip().startswith("100.0%") and "1.9 MiB / 1.9 MiB" in final, final
    assert "workers" in redraws[0] and "dak" in redraws[0]
    assert md5(tmp_path / "slow.bin") == md5(source)


@pytest.mark.parametrize("columns, term", [(80, "xterm"), (80, "dumb"), (80, None), (40, "xterm")])
def test_progress_line_fits_the_terminal_and_never_goes_back(slow_service, tmp_path, columns, term):
    """Every redraw fits in one row (one column to spare, so no terminal wraps it), percent and bytes done
    never go back, and a terminal that cannot take escapes gets none (blanks cover a longer line instead)."""
    service, file_no, source = slow_service
    status, out = run_on_terminal(["download", str(file_no), str(tmp_path)], service.environment(), columns, term)
    assert status == 0, out
    escapes = term not in ("dumb", None)
    assert ("\x1b" in out) == escapes, repr(out[:300])
    rows = [part for part in re.split(r"[\r\n]", out) if PROGRESS.match(part.replace("\x1b[K", ""))]
    assert len(rows) >= 3, out
    assert all(len(row.replace("\x1b[K", "")) < columns for row in rows), [r for r in rows if len(r) >= columns]
    percents = [float(PROGRESS.match(row).group(1)) for row in redraws_of(out)]
    assert percents == sorted(percents) and percents[-1] == 100.0, percents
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
    search giving up, which has no host code (0); a run that saw the connection failures first (error 1)
    names that. Either way the end event and the message agree, although the job is gone by then."""
    with LocalService(types=["wem", "zor", "wem"], user=("alice", PASSWORD)) as service:
        file_no = service.publish(random_file(os.path.join(service.workdir, "gone.bin"), 3_000_000))
        for k in range(len(service.servers)):
            service.kill_server(k)
        result = run(["--json", "download", str(file_no), str(tmp_path)], service.environment())
    assert result.returncode == 1, result.stderr
    end = events(result.stdout)[-1]
    assert end["result"] == "failed"
    assert (end["error"], end["error_text"]) in ((0, ""), (1, "FTP connection failed"))
    if end["error"] == 1:
        assert "failed: error 1 (FTP connection failed)" in result.stderr
