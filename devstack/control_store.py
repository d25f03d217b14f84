"""Persistent state of the control service, kept in sqlite.

One connection is shared by all request threads; every method takes the
store's lock, so callers never see a half-written record.
"""

import json
import secrets
import sqlite3
import threading
import time

SCHEMA = """
CREATE TABLE IF NOT EXISTS files (
    file_no INTEGER PRIMARY KEY AUTOINCREMENT,
    name TEXT NOT NULL,
    size INTEGER NOT NULL,
    partial_hash TEXT NOT NULL DEFAULT '',
    full_hash TEXT NOT NULL DEFAULT '',
    status TEXT NOT NULL,
    chunk_count INTEGER NOT NULL DEFAULT 0,
    raid_count INTEGER NOT NULL DEFAULT 0,
    piece_size INTEGER NOT NULL DEFAULT 0,
    user_id TEXT NOT NULL DEFAULT '',
    created REAL NOT NULL,
    updated REAL NOT NULL,
    seed TEXT
);
CREATE TABLE IF NOT EXISTS chunks (
    chunk_no INTEGER PRIMARY KEY AUTOINCREMENT,
    file_no INTEGER NOT NULL,
    chunk_order INTEGER NOT NULL,
    hash TEXT NOT NULL,
    size INTEGER NOT NULL,
    reports INTEGER NOT NULL DEFAULT 1,
    UNIQUE (file_no, chunk_order)
);
CREATE TABLE IF NOT EXISTS pieces (
    piece_no INTEGER PRIMARY KEY AUTOINCREMENT,
    file_no INTEGER NOT NULL,
    chunk_order INTEGER NOT NULL,
    raid_order INTEGER NOT NULL,
    hash TEXT NOT NULL,
    size INTEGER NOT NULL,
    reports INTEGER NOT NULL DEFAULT 1,
    UNIQUE (file_no, chunk_order, raid_order)
);
CREATE TABLE IF NOT EXISTS piece_servers (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    piece_no INTEGER NOT NULL,
    server_no INTEGER NOT NULL,
    server_type TEXT NOT NULL,
    UNIQUE (piece_no, server_no)
);
CREATE TABLE IF NOT EXISTS sessions (
    sid TEXT PRIMARY KEY,
    user_id TEXT NOT NULL,
    created REAL NOT NULL,
    last_seen REAL NOT NULL,
    keep_alives INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE IF NOT EXISTS download_logs (
    log_no INTEGER PRIMARY KEY AUTOINCREMENT,
    file_no INTEGER NOT NULL,
    user_id TEXT NOT NULL,
    result TEXT NOT NULL,
    dak_bytes INTEGER NOT NULL DEFAULT 0,
    wem_bytes INTEGER NOT NULL DEFAULT 0,
    zor_bytes INTEGER NOT NULL DEFAULT 0,
    resumes INTEGER NOT NULL DEFAULT 0,
    history TEXT NOT NULL,
    started REAL NOT NULL,
    updated REAL NOT NULL
);
CREATE TABLE IF NOT EXISTS error_reports (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    time REAL NOT NULL,
    server_no TEXT, file_no TEXT, part TEXT, category TEXT,
    code TEXT, message TEXT, description TEXT
);
CREATE TABLE IF NOT EXISTS full_logs (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    time REAL NOT NULL,
    file_no TEXT, category TEXT,
    contents BLOB, body BLOB
);
CREATE TABLE IF NOT EXISTS requests (
    id INTEGER PRIMARY KEY AUTOINCREMENT,
    data TEXT NOT NULL
);
"""

FILE_TABLES = ("files", "chunks", "pieces", "piece_servers", "download_logs")
REPORT_TABLES = ("error_reports", "full_logs")

STATUS_UPLOADING = "uploading"
STATUS_PAUSED = "paused"
STATUS_COMPLETE = "complete"
STATUS_FAILED = "failed"


class Store:
    def __init__(self, path=":memory:"):
        self._lock = threading.Lock()
        self._db = sqlite3.connect(path, check_same_thread=False,
                                   isolation_level=None)
        self._db.row_factory = sqlite3.Row
        if path != ":memory:":
            self._db.execute("PRAGMA journal_mode=WAL")
            self._db.execute("PRAGMA synchronous=NORMAL")
        self._db.executescript(SCHEMA)
        self._closed = False

    def close(self):
        with self._lock:
            if not self._closed:
                self._closed = True
                self._db.close()

    # -- helpers ---------------------------------------------------------

    def _tx(self):
        if self._closed:
            raise RuntimeError("store is closed")
        return _Transaction(self._db)

    def _one(self, sql, args=()):
        row = self._db.execute(sql, args).fetchone()
        return dict(row) if row is not None else None

    def _all(self, sql, args=()):
        return [dict(r) for r in self._db.execute(sql, args).fetchall()]

    # -- sessions --------------------------------------------------------

    def new_session(self, user_id):
        sid = secrets.token_hex(16)
        now = time.time()
        with self._lock, self._tx():
            self._db.execute(
                "INSERT INTO sessions (sid, user_id, created, last_seen) "
                "VALUES (?, ?, ?, ?)", (sid, user_id, now, now))
        return sid

    def touch_session(self, sid, ttl=0.0, keep_alive=False):
        """The session's user id when sid is a live session, else None."""
        if not sid:
            return None
        now = time.time()
        with self._lock, self._tx():
            row = self._one("SELECT * FROM sessions WHERE sid = ?", (sid,))
            if row is None:
                return None
            if ttl > 0 and now - row["last_seen"] > ttl:
                self._db.execute("DELETE FROM sessions WHERE sid = ?", (sid,))
                return None
            self._db.execute(
                "UPDATE sessions SET last_seen = ?, keep_alives = keep_alives + ? "
                "WHERE sid = ?", (now, 1 if keep_alive else 0, sid))
            return row["user_id"]

    def drop_sessions(self):
        with self._lock, self._tx():
            self._db.execute("DELETE FROM sessions")

    # -- files -----------------------------------------------------------

    def register_file(self, name, size, partial_hash, chunks, raids, piece,
                      user_id):
        """(file number, None) of a new upload, or (file number, status) of
        the known file of that name, size and partial hash: a complete one
        first, else one still uploading or paused."""
        now = time.time()
        with self._lock, self._tx():
            known = self._one(
                "SELECT file_no, status FROM files WHERE name = ? AND size = ? "
                "AND partial_hash = ? AND status IN (?, ?, ?) ORDER BY "
                "CASE status WHEN ? THEN 0 ELSE 1 END, file_no DESC LIMIT 1",
                (name, size, partial_hash, STATUS_COMPLETE, STATUS_UPLOADING,
                 STATUS_PAUSED, STATUS_COMPLETE))
            if known is not None:
                return known["file_no"], known["status"]
            cur = self._db.execute(
                "INSERT INTO files (name, size, partial_hash, status, chunk_count, "
                "raid_count, piece_size, user_id, created, updated) "
                "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                (name, size, partial_hash, STATUS_UPLOADING, chunks, raids, piece,
                 user_id, now, now))
            return cur.lastrowid, None

    def get_file(self, file_no):
        with self._lock:
            return self._one("SELECT * FROM files WHERE file_no = ?", (file_no,))

    def set_file_status(self, file_no, status):
        with self._lock, self._tx():
            cur = self._db.execute(
                "UPDATE files SET status = ?, updated = ? WHERE file_no = ?",
                (status, time.time(), file_no))
            return cur.rowcount > 0

    def set_full_hash(self, file_no, full_hash):
        with self._lock, self._tx():
            cur = self._db.execute(
                "UPDATE files SET full_hash = ?, updated = ? WHERE file_no = ?",
                (full_hash, time.time(), file_no))
            return cur.rowcount > 0

    def record_piece(self, file_no, chunk_order, raid_order, piece_hash, size,
                     server_no, server_type):
        with self._lock, self._tx():
            row = self._one(
                "SELECT piece_no FROM pieces WHERE file_no = ? AND chunk_order = ? "
                "AND raid_order = ?", (file_no, chunk_order, raid_order))
            if row is None:
                piece_no = self._db.execute(
                    "INSERT INTO pieces (file_no, chunk_order, raid_order, hash, size) "
                    "VALUES (?, ?, ?, ?, ?)",
                    (file_no, chunk_order, raid_order, piece_hash, size)).lastrowid
            else:
                piece_no = row["piece_no"]
                self._db.execute(
                    "UPDATE pieces SET hash = ?, size = ?, reports = reports + 1 "
                    "WHERE piece_no = ?", (piece_hash, size, piece_no))
            self._db.execute(
                "INSERT OR IGNORE INTO piece_servers (piece_no, server_no, server_type) "
                "VALUES (?, ?, ?)", (piece_no, server_no, server_type))
            self._db.execute("UPDATE files SET updated = ? WHERE file_no = ?",
                             (time.time(), file_no))
            return piece_no

    def record_chunk(self, file_no, chunk_order, chunk_hash, size):
        with self._lock, self._tx():
            row = self._one(
                "SELECT chunk_no FROM chunks WHERE file_no = ? AND chunk_order = ?",
                (file_no, chunk_order))
            if row is None:
                return self._db.execute(
                    "INSERT INTO chunks (file_no, chunk_order, hash, size) "
                    "VALUES (?, ?, ?, ?)",
                    (file_no, chunk_order, chunk_hash, size)).lastrowid
            self._db.execute(
                "UPDATE chunks SET hash = ?, size = ?, reports = reports + 1 "
                "WHERE chunk_no = ?", (chunk_hash, size, row["chunk_no"]))
            return row["chunk_no"]

    def file_tree(self, file_no):
        """The file's reported chunks with their pieces and piece servers,
        in chunk order and piece order; None for an unknown file."""
        with self._lock:
            info = self._one("SELECT * FROM files WHERE file_no = ?", (file_no,))
            if info is None:
                return None
            chunks = {c["chunk_order"]: c for c in self._all(
                "SELECT * FROM chunks WHERE file_no = ?", (file_no,))}
            pieces = self._all(
                "SELECT * FROM pieces WHERE file_no = ? "
                "ORDER BY chunk_order, raid_order", (file_no,))
            servers = self._all(
                "SELECT s.* FROM piece_servers s JOIN pieces p "
                "ON s.piece_no = p.piece_no WHERE p.file_no = ? ORDER BY s.id",
                (file_no,))
        by_piece = {}
        for s in servers:
            by_piece.setdefault(s["piece_no"], []).append(s)
        orders = sorted(set(chunks) | {p["chunk_order"] for p in pieces})
        tree = []
        for order in orders:
            chunk = chunks.get(order)
            chunk_pieces = [dict(p, servers=by_piece.get(p["piece_no"], []))
                            for p in pieces if p["chunk_order"] == order]
            tree.append({
                "chunk_no": chunk["chunk_no"] if chunk else 0,
                "chunk_order": order,
                "hash": chunk["hash"] if chunk else "",
                "size": chunk["size"] if chunk else sum(p["size"] for p in chunk_pieces),
                "reported": chunk is not None,
                "reports": chunk["reports"] if chunk else 0,
                "pieces": chunk_pieces,
            })
        info["chunks"] = tree
        if info.get("seed"):
            info["seed"] = json.loads(info["seed"])
        return info

    def seed_file(self, file_no, name, size, full_hash, partial_hash, tree):
        """Store a file described directly by a test, complete at once."""
        now = time.time()
        with self._lock, self._tx():
            if file_no:
                self._db.execute(
                    "DELETE FROM piece_servers WHERE piece_no IN "
                    "(SELECT piece_no FROM pieces WHERE file_no = ?)", (file_no,))
                for table in ("chunks", "pieces"):
                    self._db.execute(f"DELETE FROM {table} WHERE file_no = ?", (file_no,))
                self._db.execute("DELETE FROM files WHERE file_no = ?", (file_no,))
                self._db.execute(
                    "INSERT INTO files (file_no, name, size, partial_hash, full_hash, "
                    "status, user_id, created, updated, seed) "
                    "VALUES (?, ?, ?, ?, ?, ?, '', ?, ?, ?)",
                    (file_no, name, size, partial_hash, full_hash, STATUS_COMPLETE,
                     now, now, json.dumps(tree)))
                return file_no
            cur = self._db.execute(
                "INSERT INTO files (name, size, partial_hash, full_hash, status, "
                "user_id, created, updated, seed) VALUES (?, ?, ?, ?, ?, '', ?, ?, ?)",
                (name, size, partial_hash, full_hash, STATUS_COMPLETE, now, now,
                 json.dumps(tree)))
            return cur.lastrowid

    # -- download logs ---------------------------------------------------

    def start_download_log(self, file_no, user_id):
        now = time.time()
        with self._lock, self._tx():
            return self._db.execute(
                "INSERT INTO download_logs (file_no, user_id, result, history, "
                "started, updated) VALUES (?, ?, 'ING', ?, ?, ?)",
                (file_no, user_id, json.dumps([["ING", now]]), now, now)).lastrowid

    def update_download_log(self, log_no, file_no, result, dak=None, wem=None,
                            zor=None, resume=False):
        """Record a result or resume; False when no such log of that file."""
        now = time.time()
        with self._lock, self._tx():
            row = self._one("SELECT * FROM download_logs WHERE log_no = ? AND file_no = ?",
                            (log_no, file_no))
            if row is None:
                return False
            history = json.loads(row["history"])
            history.append([result, now])
            self._db.execute(
                "UPDATE download_logs SET result = ?, dak_bytes = ?, wem_bytes = ?, "
                "zor_bytes = ?, resumes = resumes + ?, history = ?, updated = ? "
                "WHERE log_no = ?",
                (result,
                 row["dak_bytes"] if dak is None else dak,
                 row["wem_bytes"] if wem is None else wem,
                 row["zor_bytes"] if zor is None else zor,
                 1 if resume else 0, json.dumps(history), now, log_no))
            return True

    # -- error reports and full logs -------------------------------------

    def add_error_report(self, fields):
        keys = ("server_no", "file_no", "part", "category", "code", "message",
                "description")
        with self._lock, self._tx():
            return self._db.execute(
                "INSERT INTO error_reports (time, " + ", ".join(keys) + ") "
                "VALUES (?" + ", ?" * len(keys) + ")",
                (time.time(),) + tuple(fields.get(k) for k in keys)).lastrowid

    def add_full_log(self, file_no, category, contents, body):
        with self._lock, self._tx():
            return self._db.execute(
                "INSERT INTO full_logs (time, file_no, category, contents, body) "
                "VALUES (?, ?, ?, ?, ?)",
                (time.time(), file_no, category, contents, body)).lastrowid

    # -- request log -----------------------------------------------------

    def add_request(self, record):
        with self._lock, self._tx():
            cur = self._db.execute("INSERT INTO requests (data) VALUES ('{}')")
            record["id"] = cur.lastrowid
            self._db.execute("UPDATE requests SET data = ? WHERE id = ?",
                             (json.dumps(record), cur.lastrowid))
            return cur.lastrowid

    def requests(self, since=0):
        with self._lock:
            rows = self._db.execute(
                "SELECT data FROM requests WHERE id > ? ORDER BY id", (since,)).fetchall()
        return [json.loads(r[0]) for r in rows]

    def request(self, request_id):
        with self._lock:
            row = self._db.execute("SELECT data FROM requests WHERE id = ?",
                                   (request_id,)).fetchone()
        return json.loads(row[0]) if row else None

    # -- admin -----------------------------------------------------------

    def snapshot(self):
        with self._lock:
            return {
                "files": self._all(
                    "SELECT file_no, name, size, partial_hash, full_hash, status, "
                    "chunk_count, raid_count, piece_size, user_id, created, updated, "
                    "seed IS NOT NULL AS seeded FROM files ORDER BY file_no"),
                "sessions": self._all("SELECT * FROM sessions ORDER BY created"),
                "download_logs": [dict(r, history=json.loads(r["history"])) for r in
                                  self._all("SELECT * FROM download_logs ORDER BY log_no")],
                "error_reports": self._all("SELECT * FROM error_reports ORDER BY id"),
                "full_logs": [
                    {"id": r["id"], "time": r["time"], "file_no": r["file_no"],
                     "category": r["category"],
                     "contents": bytes(r["contents"] or b"").decode("utf-8", "replace"),
                     "body": bytes(r["body"] or b"").decode("utf-8", "replace")}
                    for r in self._all("SELECT * FROM full_logs ORDER BY id")],
            }

    def reset(self, what):
        tables = []
        if "files" in what:
            tables += FILE_TABLES
        if "reports" in what:
            tables += REPORT_TABLES
        if "sessions" in what:
            tables.append("sessions")
        if "requests" in what:
            tables.append("requests")
        with self._lock, self._tx():
            for table in tables:
                self._db.execute(f"DELETE FROM {table}")
                self._db.execute("DELETE FROM sqlite_sequence WHERE name = ?", (table,))


class _Transaction:
    def __init__(self, db):
        self._db = db

    def __enter__(self):
        self._db.execute("BEGIN IMMEDIATE")
        return self

    def __exit__(self, exc_type, exc, tb):
        if exc_type is None:
            self._db.execute("COMMIT")
        else:
            self._db.execute("ROLLBACK")
        return False
