#!/usr/bin/python3
"""The local Corvane service for the `vesk` command: a control server and storage servers of the three types,
each storage server on a loopback address of its own, and the environment that points `vesk` at them.

Used as a module by the tests of `vesk` and the throughput measurement (LocalService), and as a program by
scripts/demo:

    /usr/bin/python3 devstack/local_service.py --types dak,wem,zor,dak,wem,zor --state DIR [--user ID:PASSWORD]

starts the service, writes DIR/service.env (shell assignments: the settings, and one STORAGE<k>_PID line per
storage server) once every server listens, and runs until SIGTERM or SIGINT, when it stops every server it
started. SIGUSR1 starts again, on its address and port, every storage server that has ended (killed to show a
rebuild, say), and writes service.env anew with their process numbers.

    /usr/bin/python3 devstack/local_service.py --how-to --state DIR --vesk PATH --file-no N --upload FILE --down DIR

prints, for a running service, the commands that use it by hand: `vesk` against it, stopping and restarting
one storage server, and stopping the service (what `scripts/demo --keep` shows).

Addresses: the service claims a block 127.0.B.x with the same lock files as the C++ test fixture
(<tmp>/vesk-stack-127.0.B.lock), so both run side by side, and puts storage server k on 127.0.B.(10 + k). A dak
server serves its pieces over HTTP on port 80 of its address when the service runs as root (a piece URL
carries no port); otherwise it runs without HTTP.
"""
import argparse
import fcntl
import json
import os
import select
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time

DEVSTACK = os.path.dirname(os.path.abspath(__file__))
PYTHON = "/usr/bin/python3"
ADDRESS_BLOCKS = 64
START_TIMEOUT = 20.0
STOP_TIMEOUT = 10.0


def random_file(path, size):
    """Writes size random bytes to path, a megabyte at a time; the path."""
    with open(path, "wb") as f:
        left = size
        while left:
            n = min(left, 1 << 20)
            f.write(os.urandom(n))
            left -= n
    return path


def _read_ready(proc, timeout):
    """The fields of the process's READY line, or None when it does not come within timeout seconds."""
    deadline = time.monotonic() + timeout
    line = b""
    while time.monotonic() < deadline:
        ready, _, _ = select.select([proc.stdout], [], [], max(0.0, deadline - time.monotonic()))
        if not ready:
            break
        chunk = os.read(proc.stdout.fileno(), 1)
        if not chunk:
            break
        line += chunk
        if chunk == b"\n":
            if line.startswith(b"READY "):
                return dict(part.split("=", 1) for part in line.decode().split()[1:])
            line = b""
    return None


def _stop(proc):
    if proc is None or proc.poll() is not None:
        return
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(STOP_TIMEOUT)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait(STOP_TIMEOUT)


class LocalService:
    def __init__(self, types=("dak", "wem", "zor"), user=("alice", "secret"), http=True, workdir=None,
                 control_options=(), server_options=()):
        self.types = list(types)
        self.user = user
        self.http = http and os.geteuid() == 0
        self.control_options = list(control_options)
        self.server_options = list(server_options)
        self.workdir = workdir
        self.own_workdir = workdir is None
        self.block = None
        self._lock = None
        self.servers = []  # dicts: type, address, port, user, password, root, proc, http
        self.control = None
        self.control_port = 0
        self.log_port = 0

    # -- life --------------------------------------------------------------------------------------------
    def start(self):
        try:
            self._start()
        except BaseException:
            self.stop()
            raise
        return self

    def _start(self):
        if self.workdir is None:
            self.workdir = tempfile.mkdtemp(prefix="vesk-service-")
        os.makedirs(self.workdir, exist_ok=True)
        self._claim_block()
        for k, kind in enumerate(self.types):
            if kind not in ("dak", "wem", "zor"):
                raise ValueError("unknown server type %r" % kind)
            server = {"type": kind, "address": "127.0.%d.%d" % (self.block, 10 + k), "port": 0,
                      "user": "store%d" % k, "password": "pass-%d" % k,
                      "root": os.path.join(self.workdir, "server%d" % k), "proc": None,
                      "http": kind == "dak" and self.http, "no": k + 1}
            os.makedirs(server["root"], exist_ok=True)
            self.servers.append(server)
            self.start_server(k)
        args = [PYTHON, os.path.join(DEVSTACK, "control_server.py"), "--port", "0", "--log-port", "0",
                "--user", "%s:%s" % self.user]
        for s in self.servers:
            args += ["--storage", "%s:%s:%d:%s:%s:%d" % (s["type"], s["address"], s["port"], s["user"],
                                                          s["password"], s["no"])]
        args += self.control_options
        self.control = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                        start_new_session=True)
        fields = _read_ready(self.control, START_TIMEOUT)
        if fields is None:
            raise RuntimeError("the control server did not start")
        self.control_port = int(fields["port"])
        self.log_port = int(fields["log_port"])

    def _claim_block(self):
        folder = tempfile.gettempdir()
        for block in range(ADDRESS_BLOCKS):
            fd = os.open(os.path.join(folder, "vesk-stack-127.0.%d.lock" % block), os.O_RDWR | os.O_CREAT, 0o666)
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except OSError:
                os.close(fd)
                continue
            self.block, self._lock = block, fd
            return
        raise RuntimeError("every loopback address block is in use")

    def start_server(self, k):
        s = self.servers[k]
        args = [PYTHON, os.path.join(DEVSTACK, "storage_server.py"), "--host", s["address"],
                "--port", str(s["port"]), "--root", s["root"], "--user", s["user"], "--password", s["password"],
                "--piece-dirs"]
        if s["http"]:
            args += ["--http-port", "80"]
        args += self.server_options
        with open(os.path.join(self.workdir, "server%d.log" % k), "ab") as log:
            s["proc"] = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=log, start_new_session=True)
        fields = _read_ready(s["proc"], START_TIMEOUT)
        if fields is None:
            raise RuntimeError("storage server %d did not start on %s" % (k, s["address"]))
        s["port"] = int(fields["port"])

    def restart_ended_servers(self):
        """Starts again, on its address and port, every storage server that has ended; their numbers k."""
        restarted = []
        for k, s in enumerate(self.servers):
            proc = s["proc"]
            if proc is not None and proc.poll() is None:
                continue
            if proc is not None and proc.stdout is not None:
                proc.stdout.close()
            self.start_server(k)
            restarted.append(k)
        return restarted

    def kill_server(self, k):
        """Kills storage server k at once (SIGKILL), as a crash does."""
        proc = self.servers[k]["proc"]
        if proc is not None and proc.poll() is None:
            proc.kill()
            proc.wait(STOP_TIMEOUT)

    def stop(self):
        _stop(self.control)
        for s in self.servers:
            _stop(s["proc"])
        for proc in [self.control] + [s["proc"] for s in self.servers]:
            if proc is not None and proc.stdout is not None:
                proc.stdout.close()
        if self._lock is not None:
            os.close(self._lock)
            self._lock = None
        if self.own_workdir and self.workdir:
            shutil.rmtree(self.workdir, ignore_errors=True)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    # -- use ---------------------------------------------------------------------------------------------
    def environment(self, base=None):
        """The environment of a `vesk` run against this service (the password included)."""
        env = dict(os.environ if base is None else base)
        for name in list(env):
            if name.startswith("VESK_") or name.lower().endswith("_proxy"):
                del env[name]
        logs = os.path.join(self.workdir, "logs")
        os.makedirs(logs, exist_ok=True)
        env.update({"VESK_CONTROL_HOST": "127.0.0.1", "VESK_CONTROL_PORT": str(self.control_port),
                    "VESK_LOG_POST_PORT": str(self.log_port), "VESK_LOG_DIR": logs,
                    "VESK_ID": self.user[0], "VESK_PASSWORD": self.user[1]})
        return env

    def publish(self, path, name=None):
        """Stores the file on the storage servers as an upload does; its file number."""
        args = [PYTHON, os.path.join(DEVSTACK, "publish.py"), "--control",
                "http://127.0.0.1:%d" % self.control_port]
        for s in self.servers:
            args += ["--server", "%s:%s:%s:%d:%s:%s:%d" % (s["root"], s["type"], s["address"], s["port"],
                                                           s["user"], s["password"], s["no"])]
        if name:
            args += ["--name", name]
        out = subprocess.run(args + [path], capture_output=True, text=True, timeout=300, check=True)
        return int(json.loads(out.stdout.strip().splitlines()[-1])["nFileNo"])

    def write_env(self, path):
        env = self.environment({})
        lines = ["%s=%s" % (name, shlex.quote(env[name])) for name in sorted(env)]
        lines += ["STORAGE%d_PID=%d" % (k, s["proc"].pid) for k, s in enumerate(self.servers)]
        lines += ["STORAGE%d_TYPE=%s" % (k, s["type"]) for k, s in enumerate(self.servers)]
        lines += ["STORAGE%d_ADDRESS=%s" % (k, s["address"]) for k, s in enumerate(self.servers)]
        lines += ["STORAGE%d_FTP_PORT=%d" % (k, s["port"]) for k, s in enumerate(self.servers)]
        lines += ["STORAGE%d_HTTP=%d" % (k, 1 if s["http"] else 0) for k, s in enumerate(self.servers)]
        lines += ["STORAGE_COUNT=%d" % len(self.servers), "SERVICE_WORKDIR=%s" % shlex.quote(self.workdir)]
        temporary = path + ".part"
        with open(temporary, "w") as out:
            out.write("\n".join(lines) + "\n")
        os.chmod(temporary, 0o600)
        os.replace(temporary, path)


def read_env(path):
    """The assignments of a service.env file, unquoted."""
    fields = {}
    with open(path) as f:
        for line in f:
            name, _, value = line.rstrip("\n").partition("=")
            fields[name] = shlex.split(value)[0] if value else ""
    return fields


def how_to(state, vesk, file_no, upload, down, service_pid):
    """The commands that use a running service by hand, one a line, each followed literally in a shell."""
    env = read_env(os.path.join(state, "service.env"))
    q = shlex.quote
    victim = 1 if int(env["STORAGE_COUNT"]) > 1 else 0
    where = "%s on %s" % (env["STORAGE%d_TYPE" % victim], env["STORAGE%d_ADDRESS" % victim])
    lines = [
        "export VESK_CONTROL_HOST=%s VESK_CONTROL_PORT=%s VESK_LOG_POST_PORT=%s" % (
            env["VESK_CONTROL_HOST"], env["VESK_CONTROL_PORT"], env["VESK_LOG_POST_PORT"]),
        "export VESK_LOG_DIR=%s VESK_ID=%s VESK_PASSWORD=%s" % (
            q(env["VESK_LOG_DIR"]), q(env["VESK_ID"]), q(env["VESK_PASSWORD"])),
        "%s login" % q(vesk),
        "%s info %d" % (q(vesk), file_no),
        "%s download %d %s --name copy.bin --force" % (q(vesk), file_no, q(down)),
        "%s upload %s --name another.bin" % (q(vesk), q(upload)),
        "(. %s && kill \"$STORAGE%d_PID\")   # stops storage server %d (%s)" % (
            q(os.path.join(state, "service.env")), victim, victim, where),
        "%s download %d %s --name copy.bin --force   # its pieces are rebuilt from checksum pieces" % (
            q(vesk), file_no, q(down)),
        "kill -USR1 %d   # starts every stopped storage server again, on its address and port" % service_pid,
        "kill %d   # stops the service; then: rm -rf %s" % (service_pid, q(os.path.dirname(os.path.abspath(state)))),
    ]
    return lines


def main():
    if "--how-to" in sys.argv[1:]:
        p = argparse.ArgumentParser(description="the commands that use a running local service by hand")
        p.add_argument("--how-to", action="store_true")
        p.add_argument("--state", required=True, help="the service's state folder (of service.env)")
        p.add_argument("--vesk", required=True, help="the vesk command")
        p.add_argument("--file-no", type=int, required=True, help="a file the service holds")
        p.add_argument("--upload", required=True, help="a local file to upload")
        p.add_argument("--down", required=True, help="the folder to download into")
        p.add_argument("--pid", type=int, required=True, help="the service's process")
        args = p.parse_args()
        for line in how_to(args.state, args.vesk, args.file_no, args.upload, args.down, args.pid):
            print("   " + line)
        return 0
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--types", default="dak,wem,zor,dak,wem,zor", help="storage server types, comma separated")
    p.add_argument("--state", required=True, help="folder of service.env and of the servers' files")
    p.add_argument("--user", default="alice:secret", help="account ID:PASSWORD of the control server")
    p.add_argument("--no-http", action="store_true", help="dak servers without their HTTP piece server")
    args = p.parse_args()
    user = tuple(args.user.split(":", 1))
    # The handlers note the signal; the byte Python writes for it to the pipe wakes the wait below.
    pending = []
    wake_read, wake_write = os.pipe()
    os.set_blocking(wake_write, False)
    signal.set_wakeup_fd(wake_write)
    for signum in (signal.SIGTERM, signal.SIGINT, signal.SIGUSR1):
        signal.signal(signum, lambda signum, _frame: pending.append(signum))
    service = LocalService(types=args.types.split(","), user=user, http=not args.no_http,
                           workdir=os.path.abspath(args.state))
    env_path = os.path.join(os.path.abspath(args.state), "service.env")
    try:
        service.start()
        service.write_env(env_path)
        sys.stdout.write("READY control_port=%d\n" % service.control_port)
        sys.stdout.flush()
        while True:
            while not pending:
                select.select([wake_read], [], [])
                os.read(wake_read, 512)
            if pending.pop(0) != signal.SIGUSR1:
                break
            try:
                restarted = service.restart_ended_servers()
            except RuntimeError as error:
                sys.stderr.write("local_service: %s\n" % error)
                restarted = []
            service.write_env(env_path)
            sys.stdout.write("RESTARTED %s\n" % ",".join(str(k) for k in restarted))
            sys.stdout.flush()
    finally:
        service.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
