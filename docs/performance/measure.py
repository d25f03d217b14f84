#!/usr/bin/python3
"""Measures download throughput of the `vesk` command against the local Corvane service, side by side with
Debian's aria2c fetching the same data pieces from the same storage servers, and regenerates the figures of
docs/performance.md: docs/performance/throughput.csv, docs/performance/throughput.svg and the table between
the "throughput" markers of the page.

    /usr/bin/python3 docs/performance/measure.py [--vesk build/plain/tools/vesk] [--sizes 16,64,256] [--rounds 3]

Sizes are in MiB. Each round of each size publishes a fresh random file over six storage servers (two of each
type, FTP on their own loopback addresses, no HTTP), downloads it with `vesk download` (wall time of the whole
command, login included) and then fetches its data pieces with aria2c (5 downloads at once, one connection
each, as the engine's running slots), and keeps the median of the rounds. Needs python3-matplotlib and aria2.
"""
import argparse
import csv
import json
import os
import platform
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(TOP, "devstack"))
from local_service import LocalService, random_file  # noqa: E402

BEGIN = "<!-- throughput: begin (docs/performance/measure.py writes this part) -->"
END = "<!-- throughput: end -->"


def publish(service, path):
    """The file number and the description's pieces, from publish.py's JSON line."""
    args = [sys.executable, os.path.join(TOP, "devstack", "publish.py"), "--control",
            "http://127.0.0.1:%d" % service.control_port]
    for s in service.servers:
        args += ["--server", "%s:%s:%s:%d:%s:%s:%d" % (s["root"], s["type"], s["address"], s["port"], s["user"],
                                                       s["password"], s["no"])]
    out = subprocess.run(args + [path], capture_output=True, text=True, check=True, timeout=600)
    result = json.loads(out.stdout.strip().splitlines()[-1])
    return result["nFileNo"], result["pieces"]


def time_vesk(vesk, service, file_no, folder):
    started = time.monotonic()
    result = subprocess.run([vesk, "--json", "download", str(file_no), folder], env=service.environment(),
                            capture_output=True, text=True, timeout=1800)
    seconds = time.monotonic() - started
    if result.returncode != 0:
        raise RuntimeError("vesk download failed: %s" % result.stderr)
    return seconds


def time_aria2c(service, pieces, folder):
    """aria2c fetching every data piece from the first server the description lists for it."""
    lines = []
    for piece in pieces:
        if piece["order"] == 0 or not piece["servers"]:
            continue
        s = service.servers[piece["servers"][0]]
        name = piece["name"]
        lines.append("ftp://%s:%s@%s:%d/%s/%s\n  out=%s" % (s["user"], s["password"], s["address"], s["port"],
                                                            name[:2], name, name))
    listing = os.path.join(folder, "aria2c.txt")
    with open(listing, "w") as f:  # the list keeps the servers' passwords off the command line
        f.write("\n".join(lines) + "\n")
    os.chmod(listing, 0o600)
    started = time.monotonic()
    subprocess.run(["aria2c", "-q", "-j", "5", "-x", "1", "--ftp-pasv=true", "--allow-overwrite=true",
                    "--file-allocation=none", "-d", folder, "-i", listing], check=True, timeout=1800)
    return time.monotonic() - started


def server_index(service, pieces):
    """publish.py names servers by number (from 1); the service's list counts from 0."""
    for piece in pieces:
        piece["servers"] = [no - 1 for no in piece["servers"]]
    return pieces


def measure(vesk, sizes, rounds):
    rows = []
    with LocalService(types=["dak", "wem", "zor", "dak", "wem", "zor"], http=False) as service:
        for mib in sizes:
            size = mib * 1024 * 1024
            vesk_times, aria_times = [], []
            for _ in range(rounds):
                work = tempfile.mkdtemp(prefix="vesk-perf-", dir=service.workdir)
                source = os.path.join(work, "file.bin")
                random_file(source, size)
                file_no, pieces = publish(service, source)
                pieces = server_index(service, pieces)
                os.makedirs(os.path.join(work, "vesk"))
                os.makedirs(os.path.join(work, "aria2c"))
                vesk_times.append(time_vesk(vesk, service, file_no, os.path.join(work, "vesk")))
                aria_times.append(time_aria2c(service, pieces, os.path.join(work, "aria2c")))
                shutil.rmtree(work)
                for s in service.servers:  # keep the servers' disks from filling up over the rounds
                    for entry in os.listdir(s["root"]):
                        shutil.rmtree(os.path.join(s["root"], entry), ignore_errors=True)
            v, a = statistics.median(vesk_times), statistics.median(aria_times)
            rows.append({"size_mib": mib, "vesk_s": round(v, 3), "aria2c_s": round(a, 3),
                         "vesk_mib_s": round(mib / v, 1), "aria2c_mib_s": round(mib / a, 1),
                         "ratio": round(a / v, 2)})
            print("%5d MiB  vesk %6.1f MiB/s  aria2c %6.1f MiB/s" % (mib, mib / v, mib / a), flush=True)
    return rows


def plot(rows, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    sizes = [r["size_mib"] for r in rows]
    fig, ax = plt.subplots(figsize=(7, 4))
    ax.plot(sizes, [r["vesk_mib_s"] for r in rows], "o-", label="vesk download")
    ax.plot(sizes, [r["aria2c_mib_s"] for r in rows], "s--", label="aria2c, same pieces (5 at once)")
    ax.set_xscale("log", base=2)
    ax.set_xticks(sizes)
    ax.set_xticklabels([str(s) for s in sizes])
    ax.set_xlabel("file size (MiB)")
    ax.set_ylabel("throughput (MiB/s)")
    ax.set_ylim(bottom=0)
    ax.set_title("Download from six local storage servers (loopback)")
    ax.grid(True, alpha=0.3)
    ax.legend()
    fig.tight_layout()
    fig.savefig(path, metadata={"Date": None})
    plt.close(fig)


def write_page(rows, rounds, page):
    cpu = "unknown processor"
    try:
        with open("/proc/cpuinfo") as f:
            match = re.search(r"^model name\s*:\s*(.+)$", f.read(), re.M)
            if match:
                cpu = match.group(1).strip()
    except OSError:
        pass
    table = ["| File | vesk | aria2c | vesk / aria2c |", "|---|---|---|---|"]
    for r in rows:
        table.append("| %d MiB | %.2f s, %.1f MiB/s | %.2f s, %.1f MiB/s | %.2f |" % (
            r["size_mib"], r["vesk_s"], r["vesk_mib_s"], r["aria2c_s"], r["aria2c_mib_s"], r["ratio"]))
    part = "\n".join([BEGIN, "", "Measured on %s (%d cores), %s, median of %d rounds, %s." % (
        cpu, os.cpu_count() or 0, platform.platform(terse=True), rounds, time.strftime("%Y-%m-%d")), "",
        *table, "", "![throughput against file size](performance/throughput.svg)", "", END])
    with open(page) as f:
        text = f.read()
    if BEGIN in text and END in text:
        text = text[:text.index(BEGIN)] + part + text[text.index(END) + len(END):]
    else:
        text = text.rstrip("\n") + "\n\n" + part + "\n"
    with open(page, "w") as f:
        f.write(text)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--vesk", default=os.path.join(TOP, "build", "plain", "tools", "vesk"))
    p.add_argument("--sizes", default="16,64,256", help="file sizes in MiB, comma separated")
    p.add_argument("--rounds", type=int, default=3)
    args = p.parse_args()
    if shutil.which("aria2c") is None:
        sys.exit("measure.py: aria2c is not installed (Debian package aria2)")
    rows = measure(args.vesk, [int(s) for s in args.sizes.split(",")], args.rounds)
    with open(os.path.join(HERE, "throughput.csv"), "w", newline="") as f:
        writer = csv.DictWriter(f, fieldnames=list(rows[0]))
        writer.writeheader()
        writer.writerows(rows)
    plot(rows, os.path.join(HERE, "throughput.svg"))
    write_page(rows, args.rounds, os.path.join(os.path.dirname(HERE), "performance.md"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
