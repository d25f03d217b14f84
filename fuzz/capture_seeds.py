#!/usr/bin/python3
"""Captures real control-server replies from the local service as seed inputs of the reply-walk targets.

Starts a control server and three storage servers on loopback, publishes a small file, makes the requests
the library makes, and writes each reply body into fuzz/corpus/<target>/. Run by hand when the replies
change; the captured files are kept in the tree.
"""
import os
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(TOP, "devstack"))
import corvane_codec  # noqa: E402

KEY = "4.2.7"
PY = "/usr/bin/python3"


def wait_ready(proc):
    line = proc.stdout.readline()
    if not line.startswith("READY"):
        raise SystemExit("server did not start: " + line)


def main():
    work = tempfile.mkdtemp(prefix="vesk-seeds-")
    procs = []
    storage = []
    servers = []
    types = ["dak", "wem", "zor"]
    try:
        for k in range(3):
            host = "127.0.0.%d" % (90 + k)
            root = os.path.join(work, "root%d" % k)
            os.makedirs(root)
            p = subprocess.Popen([PY, os.path.join(TOP, "devstack/storage_server.py"), "--host", host, "--port",
                                  "2121", "--root", root, "--user", "store%d" % k, "--password", "pass-%d" % k],
                                 stdout=subprocess.PIPE, text=True)
            procs.append(p)
            wait_ready(p)
            storage += ["--storage", "%s:%s:2121:store%d:pass-%d:%d" % (types[k], host, k, k, k + 1)]
            servers += ["--server", "%s:%s:%s:2121:store%d:pass-%d:%d" % (root, types[k], host, k, k, k + 1)]
        control = subprocess.Popen([PY, os.path.join(TOP, "devstack/control_server.py"), "--host", "127.0.0.89",
                                    "--port", "8080", "--log-port", "8081", "--user", "alice:secret"] + storage,
                                   stdout=subprocess.PIPE, text=True)
        procs.append(control)
        wait_ready(control)
        base = "http://127.0.0.89:8080"
        data = os.path.join(work, "seed.bin")
        with open(data, "wb") as out:
            out.write(os.urandom(300000))
        subprocess.run([PY, os.path.join(TOP, "devstack/publish.py"), "--control", base] + servers +
                       ["--piece-size", "20000", data], check=True, stdout=subprocess.DEVNULL)

        opener = urllib.request.build_opener(urllib.request.ProxyHandler({}), urllib.request.HTTPCookieProcessor())

        def get(path, target, name):
            body = opener.open(base + path, timeout=10).read()
            folder = os.path.join(TOP, "fuzz/corpus", target)
            os.makedirs(folder, exist_ok=True)
            with open(os.path.join(folder, name), "wb") as out:
                out.write(body)

        def enc(text):
            return urllib.parse.quote(corvane_codec.encode_value(text, KEY), safe="")

        def login(password, version=KEY):
            return "/member/login_act.php?nServiceNo=" + enc("1") + "&sId=" + enc("alice") + "&sPassword=" + \
                enc(password) + "&emPart=vesk&sVersion=" + version + "&emConfig=Y"

        get(login("wrong"), "walk_login", "refused.xml")
        get(login("secret", "0.1"), "walk_login", "version.xml")
        get(login("secret"), "walk_login", "accepted.xml")
        get("/download/get_server_list2.php?nFileNo=1", "walk_download_info", "three_chunks.xml")
        get("/download/get_server_list2.php?nFileNo=999", "walk_download_info", "unknown_file.xml")
        get("/upload/get_server_list.php?sName=a.bin&nSize=250000&sHash=&sHashPartial=0123", "walk_upload_info",
            "registered.xml")
        get("/download/put_result.php?nFileNo=1&emResult=ING", "walk_reports", "start.xml")
        get("/download/put_result.php?nFileNo=1&emResult=CPL&nLogNo=1&nDakByte=1&nWemByte=2&nZorByte=3",
            "walk_reports", "result.xml")
        get("/upload/put_result.php?nFileNo=2&sHash=0123", "walk_reports", "upload_complete.xml")
        get("/upload/put_status.php?nFileNo=2&emStatus=P", "walk_reports", "upload_state.xml")
        get("/error/put_error_log.php?nServerNo=1&nFileNo=1&emPart=vesk&sCategory=download&sCode=19"
            "&sMessage=m&sDescription=d", "walk_reports", "error_report.xml")
    finally:
        for p in procs:
            p.terminate()
        for p in procs:
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()


if __name__ == "__main__":
    main()
