#!/usr/bin/python3
"""Starts and stops Linux programs for test programs that cannot do it themselves.

Under Wine a Windows test program can start a Linux program but gets no handle to wait on, signal or read
it. The Windows build's test support asks this broker instead: it listens on a loopback port and takes one
JSON object per line on each connection, answering each with one JSON line:

  {"op": "start", "argv": [...], "timeout_ms": N}
      runs argv (its own process group), waits for its "READY ..." line on standard output;
      -> {"ok": true, "id": K, "ready": "READY ...", "output": "<lines before READY>"} or {"ok": false, ...}
  {"op": "stop", "id": K, "grace_ms": N}
      SIGTERM, SIGKILL to the group after grace_ms; -> {"status": <exit status, -1 when killed>}
  {"op": "run", "argv": [...], "timeout_ms": N}
      runs argv to its end (killed after timeout_ms); -> {"status": S, "output": "<standard output>"}
  {"op": "lock", "name": "<file name>"}
      takes flock's exclusive lock, without waiting, on that file in the broker's temp folder, the lock the
      Linux tests take (address blocks of the local service); -> {"ok": true, "id": K} or {"ok": false}
  {"op": "unlock", "id": K}
      gives the lock back; -> {"ok": true}

Arguments that name Windows paths ("Z:\\tmp\\x", also inside a longer argument up to the next ":") are
turned into the Linux paths Wine maps them to. Every program started over a connection is stopped, and
every lock taken over it given back, when the connection ends (or the broker is stopped), so a test
program that dies leaves nothing behind.

  process_broker.py [--port N]      prints "READY port=N" once it listens
"""
import argparse
import fcntl
import json
import os
import re
import signal
import socketserver
import subprocess
import sys
import tempfile
import threading
import time

WINDOWS_PATH = re.compile(r"([A-Za-z]):\\([^:\"]*)")


def drive_root(letter):
    """The Linux folder of a Wine drive, from the prefix's dosdevices links."""
    prefix = os.environ.get("WINEPREFIX", os.path.expanduser("~/.wine"))
    link = os.path.join(prefix, "dosdevices", letter.lower() + ":")
    return os.path.realpath(link) if os.path.exists(link) else None


def unix_argument(text):
    def replace(match):
        root = drive_root(match.group(1))
        if root is None:
            return match.group(0)
        rest = match.group(2).replace("\\", "/")
        return os.path.join(root, rest) if rest else root
    return WINDOWS_PATH.sub(replace, text)


def stop_process(process, grace_ms):
    if process.poll() is None:
        try:
            process.terminate()
        except OSError:
            pass
    deadline = time.monotonic() + grace_ms / 1000.0
    while process.poll() is None and time.monotonic() < deadline:
        time.sleep(0.01)
    status = process.poll()
    try:
        os.killpg(process.pid, signal.SIGKILL)  # anything the program left behind in its group
    except OSError:
        pass
    if status is None:
        process.wait()
        return -1
    return status if status >= 0 else -1


def drain(stream):
    try:
        while stream.read(65536):
            pass
    except (OSError, ValueError):
        pass


class Handler(socketserver.StreamRequestHandler):
    def handle(self):
        processes = {}
        locks = {}
        next_id = 1
        with LIVE_LOCK:
            LIVE.append(processes)
        try:
            for line in self.rfile:
                try:
                    request = json.loads(line)
                    op = request.get("op")
                    if op == "start":
                        answer = self.start(request)
                        if answer.get("ok"):
                            processes[next_id] = answer.pop("process")
                            answer["id"] = next_id
                            next_id += 1
                    elif op == "stop":
                        process = processes.pop(int(request.get("id", 0)), None)
                        status = -1 if process is None else stop_process(process, int(request.get("grace_ms", 5000)))
                        answer = {"status": status}
                    elif op == "run":
                        answer = self.run(request)
                    elif op == "lock":
                        fd = self.lock(request)
                        answer = {"ok": fd is not None}
                        if fd is not None:
                            locks[next_id] = fd
                            answer["id"] = next_id
                            next_id += 1
                    elif op == "unlock":
                        fd = locks.pop(int(request.get("id", 0)), None)
                        if fd is not None:
                            os.close(fd)
                        answer = {"ok": fd is not None}
                    else:
                        answer = {"ok": False, "error": "unknown op"}
                except (ValueError, OSError, TypeError) as err:
                    answer = {"ok": False, "error": str(err)}
                self.wfile.write((json.dumps(answer) + "\n").encode("utf-8"))
                self.wfile.flush()
        finally:
            with LIVE_LOCK:
                LIVE.remove(processes)
            for process in list(processes.values()):
                stop_process(process, 1000)
            for fd in locks.values():
                os.close(fd)

    @staticmethod
    def lock(request):
        name = os.path.basename(str(request.get("name", "")).replace("\\", "/"))
        if not name:
            return None
        fd = os.open(os.path.join(tempfile.gettempdir(), name), os.O_RDWR | os.O_CREAT | os.O_CLOEXEC, 0o666)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            os.close(fd)
            return None
        return fd

    @staticmethod
    def start(request):
        argv = [unix_argument(a) for a in request["argv"]]
        timeout = int(request.get("timeout_ms", 15000)) / 1000.0
        process = subprocess.Popen(argv, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL,
                                   start_new_session=True)
        output = []
        found = {}

        def read_until_ready():
            for raw in process.stdout:
                text = raw.decode("utf-8", "replace").rstrip("\n")
                if text.startswith("READY"):
                    found["ready"] = text
                    return
                output.append(text)

        reader = threading.Thread(target=read_until_ready, daemon=True)
        reader.start()
        reader.join(timeout)
        if "ready" not in found:
            stop_process(process, 1000)
            return {"ok": False, "output": "\n".join(output)}
        threading.Thread(target=drain, args=(process.stdout,), daemon=True).start()
        return {"ok": True, "ready": found["ready"], "output": "\n".join(output) + ("\n" if output else ""),
                "process": process}

    @staticmethod
    def run(request):
        argv = [unix_argument(a) for a in request["argv"]]
        timeout = int(request.get("timeout_ms", 60000)) / 1000.0
        try:
            done = subprocess.run(argv, stdout=subprocess.PIPE, stdin=subprocess.DEVNULL, timeout=timeout)
        except subprocess.TimeoutExpired as expired:
            out = expired.stdout or b""
            return {"status": -1, "output": out.decode("utf-8", "replace")}
        return {"status": done.returncode if done.returncode >= 0 else -1,
                "output": done.stdout.decode("utf-8", "replace")}


# The programs of every open connection, so that stopping the broker stops them too.
LIVE_LOCK = threading.Lock()
LIVE = []


def stop_everything():
    with LIVE_LOCK:
        groups = [list(p.values()) for p in LIVE]
    for group in groups:
        for process in group:
            stop_process(process, 1000)


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--port", type=int, default=0)
    args = parser.parse_args()
    server = Server(("127.0.0.1", args.port), Handler)
    signal.signal(signal.SIGTERM, lambda *_: threading.Thread(target=server.shutdown).start())
    sys.stdout.write("READY port=%d\n" % server.server_address[1])
    sys.stdout.flush()
    try:
        server.serve_forever()
    finally:
        stop_everything()


if __name__ == "__main__":
    main()
