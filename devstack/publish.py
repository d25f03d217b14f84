#!/usr/bin/python3
"""Publish a local file to the local Corvane service as an upload stores it.

The file is cut with the geometry the local control service hands out for
its size (chunks of data pieces of one piece size, see corvane_geometry.py).
Every chunk has its data pieces (orders from 1 up, in file order) and its
checksum piece (order 0), the byte-wise XOR of the data pieces padded with
zeros to the piece size.  Each piece is written to ROOT/<first two characters>/<name>
of the storage servers the placement gives it, where the name is the piece's
MD5 hex, "_", its size, and "_c" for the checksum piece.  The description of
the file is then seeded into the control service (POST /_admin/seed), with
the hashes and sizes an upload reports: the file's MD5 and size, per chunk
the MD5 of its data bytes and the size of all its pieces, per piece its MD5
and size and the full records of its servers.

Placement follows the order in which an uploader queues the pieces (per
chunk the data pieces in order, then the checksum piece): piece i goes to server
i mod M of the M servers given ("round-robin"), to every server ("all"), or
to K consecutive servers starting there ("copies=K").

For tests, a layout can be damaged on purpose:
  --omit C:O     piece O of chunk C (both as in the description: chunks from
                 1, orders from 0) is written but left out of the description;
  --corrupt C:O  its first live server gets wrong bytes of the right size
                 (every byte inverted), the description keeps the right hash;
  --dead NO      server NO is listed in the description but nothing is
                 written to it.

The file is read one piece at a time, so memory stays at a few pieces
whatever the file size.  One JSON line goes to standard output:

  {"nFileNo": N, "chunks": C, "raids": R, "piece_size": P, "nSize": S,
   "nHash": "...", "pieces": [{"chunk", "order", "name", "sHash", "nSize",
   "servers", "written", "corrupt", "omitted"}, ...]}

Exit status: 0 published, 1 a file or the control service failed, 2 bad
options.
"""

import argparse
import hashlib
import json
import os
import sys
import urllib.error
import urllib.request
from concurrent.futures import ThreadPoolExecutor

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from corvane_geometry import DEFAULT_PIECE_SIZE, choose_geometry  # noqa: E402

SERVER_TYPES = ("dak", "wem", "zor")
# Byte table that inverts every byte: a corrupt piece differs everywhere.
INVERT = bytes(255 - b for b in range(256))

# The uploader's partial hash: blocks of 10,240 bytes; past 1 MiB either the
# end of the file or one block from its end.
PARTIAL_BLOCK = 10240
PARTIAL_LIMIT = 0x100000
PARTIAL_WHOLE = 0x102800


# Requests go straight to the loopback service, never through a proxy named
# by the environment.
OPENER = urllib.request.build_opener(urllib.request.ProxyHandler({}))


class PublishError(Exception):
    """A failure of the files or of the control service (exit status 1)."""


class Server:
    """One storage server: where its pieces go and how it is described."""

    def __init__(self, root, type, host, port, user, password, server_no):
        if type not in SERVER_TYPES:
            raise ValueError("server type must be one of " + ", ".join(SERVER_TYPES))
        if not root or not host or not user:
            raise ValueError("server root, host and user must not be empty")
        self.root = root
        self.type = type
        self.host = host
        self.port = int(port)
        self.user = user
        self.password = password
        self.server_no = int(server_no)
        if not 0 < self.port < 65536:
            raise ValueError("server port out of range")

    @classmethod
    def parse(cls, text):
        """ROOT:TYPE:HOST:PORT:USER:PASSWORD:SERVERNO; only the password may
        hold ':'."""
        parts = text.split(":")
        if len(parts) < 7:
            raise ValueError("a server is ROOT:TYPE:HOST:PORT:USER:PASSWORD:SERVERNO")
        return cls(parts[0], parts[1], parts[2], parts[3], parts[4],
                   ":".join(parts[5:-1]), parts[-1])

    def record(self):
        """The server as the description lists it."""
        return {"sIp": self.host, "nPort": self.port, "sId": self.user,
                "sPassword": self.password, "sType": self.type,
                "nServerNo": self.server_no}


def parse_piece_ref(text):
    """"CHUNK:ORDER" -> (chunk, order)."""
    try:
        chunk, order = (int(part) for part in text.split(":"))
    except ValueError:
        raise ValueError("a piece is CHUNK:ORDER, e.g. 1:0") from None
    return chunk, order


def parse_placement(text):
    """"round-robin" -> 1, "all" -> 0 (every server), "copies=K" -> K."""
    if text == "round-robin":
        return 1
    if text == "all":
        return 0
    if text.startswith("copies="):
        try:
            copies = int(text[len("copies="):])
        except ValueError:
            copies = 0
        if copies >= 1:
            return copies
    raise ValueError("placement must be round-robin, all or copies=K (K >= 1)")


def md5_hex(data):
    return hashlib.md5(data).hexdigest()


def piece_name(digest, size, checksum):
    return "%s_%d%s" % (digest, size, "_c" if checksum else "")


def partial_md5(path):
    """The uploader's partial hash of a file (MD5 hex)."""
    md5 = hashlib.md5()
    with open(path, "rb") as f:
        total = 0
        first = True
        block = f.read(PARTIAL_BLOCK)
        while block:
            total += len(block)
            md5.update(block)
            if total > PARTIAL_LIMIT:
                length = os.fstat(f.fileno()).st_size
                if length <= PARTIAL_WHOLE or not first:
                    break
                f.seek(length - PARTIAL_BLOCK)
                first = False
            block = f.read(PARTIAL_BLOCK)
    return md5.hexdigest()


def control_piece_size(control):
    """The control service's piece size setting, or None when it cannot be
    asked."""
    try:
        with OPENER.open(control + "/_admin/config", timeout=10) as reply:
            return int(json.loads(reply.read())["piece_size"])
    except (OSError, ValueError, KeyError, TypeError):
        return None


def seed(control, tree):
    """Stores the description; the file number the service gave it."""
    request = urllib.request.Request(
        control + "/_admin/seed", data=json.dumps(tree).encode("utf-8"),
        headers={"Content-Type": "application/json"}, method="POST")
    try:
        with OPENER.open(request, timeout=60) as reply:
            answer = json.loads(reply.read())
    except urllib.error.HTTPError as err:
        raise PublishError("seeding failed: HTTP %d %s" % (
            err.code, err.read().decode("utf-8", "replace"))) from None
    except (OSError, ValueError) as err:
        raise PublishError("seeding failed: %s" % err) from None
    if not isinstance(answer, dict) or not answer.get("ok"):
        raise PublishError("seeding failed: %r" % (answer,))
    return int(answer["nFileNo"])


class Writer:
    """Writes piece files into the servers' roots, keeping a corrupt copy
    corrupt when an identical piece is written to the same place later."""

    def __init__(self):
        self._corrupt = set()
        self._dirs = set()

    def write(self, server, name, data, corrupt):
        folder = os.path.join(server.root, name[:2])
        path = os.path.join(folder, name)
        if path in self._corrupt and not corrupt:
            return
        if folder not in self._dirs:
            os.makedirs(folder, exist_ok=True)
            self._dirs.add(folder)
        with open(path, "wb") as out:
            out.write(data.translate(INVERT) if corrupt else data)
        if corrupt:
            self._corrupt.add(path)


def plan_servers(index, count, copies):
    """Server positions of the piece queued at index: copies consecutive
    servers from index mod count (every server when copies is 0)."""
    return [(index + i) % count for i in range(copies or count)]


def publish(path, control, servers, placement="round-robin", piece_size=None,
            omit=(), corrupt=(), dead=(), name=None, file_no=None):
    """Publishes the file at path; the summary printed by the command line.

    servers: Server objects or their "ROOT:TYPE:HOST:PORT:USER:PASSWORD:SERVERNO"
    texts; omit and corrupt: (chunk, order) pairs or "CHUNK:ORDER" texts;
    dead: server numbers.  Raises ValueError for bad arguments and
    PublishError when a file or the control service fails.
    """
    control = control.rstrip("/")
    servers = [s if isinstance(s, Server) else Server.parse(s) for s in servers]
    if not servers:
        raise ValueError("at least one storage server is needed")
    numbers = [s.server_no for s in servers]
    if len(set(numbers)) != len(numbers):
        raise ValueError("server numbers must differ")
    for server in servers:
        if not os.path.isdir(server.root):
            raise ValueError("no such server root: " + server.root)
    copies = parse_placement(placement)
    if copies > len(servers):
        raise ValueError("copies=%d needs as many servers" % copies)
    omit = {r if isinstance(r, tuple) else parse_piece_ref(r) for r in omit}
    corrupt = {r if isinstance(r, tuple) else parse_piece_ref(r) for r in corrupt}
    dead = {int(n) for n in dead}
    unknown = dead - set(numbers)
    if unknown:
        raise ValueError("--dead names no listed server: %s" % sorted(unknown))

    try:
        size = os.stat(path).st_size
    except OSError as err:
        raise PublishError("cannot read %s: %s" % (path, err.strerror)) from None
    if size == 0:
        raise ValueError("an empty file cannot be cut into pieces")
    if piece_size is None:
        piece_size = control_piece_size(control) or DEFAULT_PIECE_SIZE
    if piece_size < 1:
        raise ValueError("piece size must be at least 1")
    chunks, raids, piece = choose_geometry(size, piece_size)
    for chunk, order in omit | corrupt:
        if not (1 <= chunk <= chunks and 0 <= order <= raids):
            raise ValueError("no piece %d:%d: chunks are 1..%d, orders 0..%d"
                             % (chunk, order, chunks, raids))

    writer = Writer()
    file_md5 = hashlib.md5()
    summary = []
    chunk_rows = []
    queued = 0

    def write_piece(name_, data, live, bad):
        try:
            for server in live:
                writer.write(server, name_, data, server is bad)
        except OSError as err:
            raise PublishError("cannot write piece %s: %s" % (name_, err)) from None

    def place(chunk_no, order, digest, data, writes):
        """Gives the piece its servers in queue order and has it written."""
        nonlocal queued
        name_ = piece_name(digest, len(data), order == 0)
        listed = [servers[i] for i in plan_servers(queued, len(servers), copies)]
        queued += 1
        live = [s for s in listed if s.server_no not in dead]
        bad = None
        if (chunk_no, order) in corrupt:
            if not live:
                raise ValueError("piece %d:%d has no live server to corrupt"
                                 % (chunk_no, order))
            bad = live[0]
        writes.append(write_pool.submit(write_piece, name_, data, live, bad))
        summary.append({
            "chunk": chunk_no, "order": order, "name": name_, "sHash": digest,
            "nSize": len(data), "servers": [s.server_no for s in listed],
            "written": [s.server_no for s in live],
            "corrupt": bad.server_no if bad else None,
            "omitted": (chunk_no, order) in omit})
        return {"nRaidNo": (chunk_no - 1) * (raids + 1) + order + 1, "nOrder": order,
                "sHash": digest, "nSize": len(data),
                "servers": [s.record() for s in listed]}

    try:
        source = open(path, "rb")
    except OSError as err:
        raise PublishError("cannot read %s: %s" % (path, err.strerror)) from None
    # Hashing and writing run on threads (hashlib and file writes let go of
    # the interpreter lock) while the next chunk is read: the file and chunk
    # hashes each on one thread, in order, the piece hashes on a few, the
    # writes on one, so that an identical piece never races its own file.
    # At most two chunks are held: a chunk's writes are awaited once the
    # next chunk has been read and handed out.
    with source, ThreadPoolExecutor(1) as file_hasher, \
            ThreadPoolExecutor(1) as chunk_hasher, \
            ThreadPoolExecutor(4) as piece_hasher, \
            ThreadPoolExecutor(1) as write_pool:
        earlier_writes = []
        for k in range(chunks):
            chunk_no = k + 1
            chunk_md5 = hashlib.md5()
            parity = 0
            datas = []
            hashing = []
            for order in range(1, raids + 1):
                data = source.read(piece)
                if not data:
                    raise PublishError("%s is shorter than when it was measured" % path)
                hashing.append(file_hasher.submit(file_md5.update, data))
                hashing.append(chunk_hasher.submit(chunk_md5.update, data))
                # Little-endian: the zero padding of a short piece is the
                # number's high end, so it needs no bytes of its own.
                parity ^= int.from_bytes(data, "little")
                datas.append(data)
            datas.append(parity.to_bytes(piece, "little"))
            digests = [piece_hasher.submit(md5_hex, data) for data in datas]
            writes = []
            rows = {}
            for order, data, digest in zip(list(range(1, raids + 1)) + [0], datas, digests):
                rows[order] = place(chunk_no, order, digest.result(), data, writes)
            for future in hashing + earlier_writes:
                future.result()
            earlier_writes = writes
            rows = [rows[o] for o in range(raids + 1)]
            chunk_rows.append({
                "nChunkNo": chunk_no, "nOrder": chunk_no, "sHash": chunk_md5.hexdigest(),
                "nSize": sum(p["nSize"] for p in rows),
                "pieces": [p for p in rows if (chunk_no, p["nOrder"]) not in omit]})
        for future in earlier_writes:
            future.result()
        if source.read(1):
            raise PublishError("%s grew while it was published" % path)

    tree = {"nName": name if name is not None else os.path.basename(path),
            "nHash": file_md5.hexdigest(), "nSize": size,
            "sHashPartial": partial_md5(path), "chunks": chunk_rows}
    if file_no:
        tree["nFileNo"] = int(file_no)
    number = seed(control, tree)
    summary.sort(key=lambda p: (p["chunk"], p["order"]))
    return {"nFileNo": number, "chunks": chunks, "raids": raids, "piece_size": piece,
            "nSize": size, "nHash": tree["nHash"], "pieces": summary}


def build_parser():
    p = argparse.ArgumentParser(
        description="Publish a file to the local Corvane service as an upload stores it.")
    p.add_argument("--control", required=True, metavar="URL",
                   help="the control service, e.g. http://127.0.0.1:8080")
    p.add_argument("--server", action="append", required=True,
                   metavar="ROOT:TYPE:HOST:PORT:USER:PASSWORD:SERVERNO",
                   help="a storage server (repeatable, in placement order)")
    p.add_argument("--placement", default="round-robin",
                   help="round-robin (default), all, or copies=K")
    p.add_argument("--piece-size", type=int, metavar="B",
                   help="target piece size (default: the control service's setting)")
    p.add_argument("--omit", action="append", default=[], metavar="CHUNK:ORDER",
                   help="leave this piece out of the description (repeatable)")
    p.add_argument("--corrupt", action="append", default=[], metavar="CHUNK:ORDER",
                   help="write wrong bytes of this piece on its first live server (repeatable)")
    p.add_argument("--dead", action="append", default=[], type=int, metavar="SERVERNO",
                   help="list this server but write nothing to it (repeatable)")
    p.add_argument("--name", help="file name in the description (default: the file's)")
    p.add_argument("--file-no", type=int, metavar="N",
                   help="file number to use (default: the service picks one)")
    p.add_argument("file", metavar="FILE")
    return p


def main(argv=None):
    parser = build_parser()
    args = parser.parse_args(argv)
    try:
        result = publish(args.file, args.control, args.server, args.placement,
                         args.piece_size, args.omit, args.corrupt, args.dead,
                         args.name, args.file_no)
    except ValueError as err:
        parser.error(str(err))
    except PublishError as err:
        sys.stderr.write("publish: %s\n" % err)
        return 1
    sys.stdout.write(json.dumps(result) + "\n")
    sys.stdout.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main())
