"""Tests of devstack/local_service.py run as a program, as scripts/demo runs it."""

import ftplib
import os
import select
import shlex
import signal
import subprocess
import sys

import pytest

PROGRAM = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "local_service.py")
WAIT = 20.0


def read_line(proc, prefix):
    """The next line of the service's output that starts with prefix; fails after WAIT seconds."""
    while True:
        ready, _, _ = select.select([proc.stdout], [], [], WAIT)
        if not ready:
            pytest.fail("no %s line within %s s" % (prefix, WAIT))
        line = proc.stdout.readline()
        if not line:
            pytest.fail("the service ended before its %s line" % prefix)
        if line.startswith(prefix):
            return line.split()[1:]


def wait_for_end(pid):
    """Waits until process pid has ended (its sockets close a moment before it has); fails after WAIT seconds."""
    fd = os.pidfd_open(pid)
    try:
        ready, _, _ = select.select([fd], [], [], WAIT)
        if not ready:
            pytest.fail("process %d did not end within %s s" % (pid, WAIT))
    finally:
        os.close(fd)


def read_env(state):
    env = {}
    with open(os.path.join(state, "service.env")) as f:
        for line in f:
            name, _, value = line.rstrip("\n").partition("=")
            env[name] = shlex.split(value)[0] if value else ""
    return env


def log_in(env, k):
    """Logs in to storage server k with its own account; its greeting."""
    with ftplib.FTP() as ftp:
        greeting = ftp.connect(env["STORAGE%d_ADDRESS" % k], int(env["STORAGE%d_FTP_PORT" % k]), timeout=WAIT)
        ftp.login("store%d" % k, "pass-%d" % k)
        return greeting


@pytest.fixture
def service(tmp_path):
    state = str(tmp_path / "service")
    proc = subprocess.Popen([sys.executable, PROGRAM, "--types", "dak,wem,zor", "--no-http", "--state", state],
                            stdout=subprocess.PIPE, text=True, start_new_session=True)
    try:
        read_line(proc, "READY")
        yield proc, state
    finally:
        if proc.poll() is None:
            proc.send_signal(signal.SIGTERM)
        assert proc.wait(WAIT) == 0
        proc.stdout.close()


def test_sigusr1_starts_a_killed_storage_server_again_on_its_address_and_port(service):
    proc, state = service
    before = read_env(state)
    victim = 1
    victim_pid = int(before["STORAGE%d_PID" % victim])
    os.kill(victim_pid, signal.SIGKILL)
    with pytest.raises(OSError):
        log_in(before, victim)
    # The signal restarts the servers that have ended (the service reaps them only then), so it waits until
    # the killed one has.
    wait_for_end(victim_pid)

    proc.send_signal(signal.SIGUSR1)
    assert read_line(proc, "RESTARTED") == [str(victim)]
    after = read_env(state)
    assert after["STORAGE%d_PID" % victim] != before["STORAGE%d_PID" % victim]
    for k in range(int(after["STORAGE_COUNT"])):
        # Same address and port, so the control server's table and the printed settings stay right; the
        # servers that ran on are left alone.
        for field in ("ADDRESS", "FTP_PORT"):
            assert after["STORAGE%d_%s" % (k, field)] == before["STORAGE%d_%s" % (k, field)]
        if k != victim:
            assert after["STORAGE%d_PID" % k] == before["STORAGE%d_PID" % k]
        assert log_in(after, k).startswith("220")

    # With nothing ended, a second signal starts nothing.
    proc.send_signal(signal.SIGUSR1)
    assert read_line(proc, "RESTARTED") == []


def test_sigterm_stops_every_server_it_started(service):
    proc, state = service
    env = read_env(state)
    proc.send_signal(signal.SIGTERM)
    assert proc.wait(WAIT) == 0
    for k in range(int(env["STORAGE_COUNT"])):
        with pytest.raises(OSError):
            log_in(env, k)
