"""The endpoints of the Corvane control service.

Each endpoint takes the decoded query (PHP semantics: '+' is a blank, the
last of repeated names wins), the request body and the session user, and
returns a Reply.  Everything a later request needs is kept in the Store.
"""

import re
import threading
import urllib.parse

import control_xml as xml
from control_store import (STATUS_COMPLETE, STATUS_FAILED, STATUS_PAUSED,
                           STATUS_UPLOADING)
from corvane_codec import decode_value, encode_value
from corvane_geometry import DEFAULT_PIECE_SIZE, choose_geometry

LOGIN_PATH = "/member/login_act.php"
DESCRIBE_PATH = "/download/get_server_list2.php"
REGISTER_PATH = "/upload/get_server_list.php"
UPLOAD_REPORT_PATH = "/upload/put_result.php"
UPLOAD_STATUS_PATH = "/upload/put_status.php"
DOWNLOAD_REPORT_PATH = "/download/put_result.php"
KEEP_SESSION_PATH = "/sub/keep_session.php"
ERROR_REPORT_PATH = "/error/put_error_log.php"
FULL_LOG_PATH = "/error/put_error_log_full.php"

ROOTS = {
    LOGIN_PATH: "aLogin",
    DESCRIBE_PATH: "aDownload",
    REGISTER_PATH: "aUpload",
    UPLOAD_REPORT_PATH: "aUpload",
    UPLOAD_STATUS_PATH: "aUpload",
    DOWNLOAD_REPORT_PATH: "aDownload",
    KEEP_SESSION_PATH: "aSession",
    ERROR_REPORT_PATH: "aError",
    FULL_LOG_PATH: "aError",
}

# Endpoints answered without a session.
OPEN_PATHS = (LOGIN_PATH, FULL_LOG_PATH)

SESSION_COOKIE = "PHPSESSID"
SERVER_TYPES = ("dak", "wem", "zor")
UPLOAD_STATUSES = {"Y": STATUS_COMPLETE, "F": STATUS_FAILED,
                   "P": STATUS_PAUSED, "U": STATUS_UPLOADING}

MSG_OK = "ok"
MSG_LOGIN_ERROR = "login error"
MSG_VERSION_FAIL = "version fail"
MSG_LOGIN_FAIL = "login fail"
MSG_FILE_EXISTS = "file exists"
MSG_FILE_UPLOADING = "file uploading"

XML_TYPE = "text/xml; charset=utf-8"

_INTEGER = re.compile(r"-?[0-9]+\Z")


class Reply:
    def __init__(self, body, status=200, content_type=XML_TYPE, headers=()):
        self.body = body
        self.status = status
        self.content_type = content_type
        self.headers = list(headers)


def root_for(path):
    return ROOTS.get(path, "aResult")


def failure(path, message, extra=()):
    return Reply(xml.result(root_for(path), 0, message, extra))


def parse_int(text):
    """The integer written in text, or None when it is not a plain decimal."""
    if text is None or not _INTEGER.match(text):
        return None
    return int(text)


def version_tuple(text):
    parts = []
    for part in (text or "").strip().split("."):
        digits = re.match(r"[0-9]*", part).group(0)
        parts.append(int(digits) if digits else 0)
    return parts


def version_less(a, b):
    a, b = version_tuple(a), version_tuple(b)
    width = max(len(a), len(b))
    return a + [0] * (width - len(a)) < b + [0] * (width - len(b))


def parse_query(query):
    """Name/value pairs of a query or form text, decoded as PHP does."""
    return urllib.parse.parse_qsl(query, keep_blank_values=True,
                                  encoding="utf-8", errors="replace")


class StorageServer:
    FIELDS = ("type", "host", "port", "user", "password", "server_no")

    def __init__(self, type, host, port, user, password, server_no):
        if type not in SERVER_TYPES:
            raise ValueError("server type must be one of " + ", ".join(SERVER_TYPES))
        if not host:
            raise ValueError("server host must not be empty")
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
        """TYPE:HOST:PORT:USER:PASSWORD:SERVERNO; the password may hold ':'."""
        parts = text.split(":")
        if len(parts) < 6:
            raise ValueError("storage server must be TYPE:HOST:PORT:USER:PASSWORD:SERVERNO")
        return cls(parts[0], parts[1], parts[2], parts[3], ":".join(parts[4:-1]),
                   parts[-1])

    @classmethod
    def from_json(cls, value):
        if isinstance(value, str):
            return cls.parse(value)
        if not isinstance(value, dict):
            raise ValueError("a storage server is a text or an object")
        missing = [f for f in cls.FIELDS if f not in value]
        if missing:
            raise ValueError("storage server lacks " + ", ".join(missing))
        return cls(*(str(value[f]) for f in cls.FIELDS))

    def row(self, key):
        """The six encoded values of a server row, in the order the client
        counts them."""
        return [
            ("sIp", encode_value(self.host, key)),
            ("nPort", encode_value(str(self.port), key)),
            ("sId", encode_value(self.user, key)),
            ("sPassword", encode_value(self.password, key)),
            ("sType", encode_value(self.type, key)),
            ("nServerNo", encode_value(str(self.server_no), key)),
        ]

    def describe(self, with_password=False):
        out = {f: getattr(self, f) for f in self.FIELDS}
        if not with_password:
            out["password"] = "***"
        return out


class Config:
    """Settings that the admin API may change while the service runs."""

    TEXT_KEYS = ("version", "download_url", "version_zor", "check_size",
                 "check_time", "min_speed", "use_log_save", "send_error_log")
    NUMBER_KEYS = ("piece_size", "session_ttl")

    def __init__(self, version="4.2.7", download_url="", version_zor="1.0.0",
                 check_size="2097152", check_time="5", min_speed="0",
                 use_log_save="1", send_error_log="1",
                 piece_size=DEFAULT_PIECE_SIZE, session_ttl=0.0):
        self.lock = threading.Lock()
        self.version = version
        self.download_url = download_url
        self.version_zor = version_zor
        self.check_size = check_size
        self.check_time = check_time
        self.min_speed = min_speed
        self.use_log_save = use_log_save
        self.send_error_log = send_error_log
        self.piece_size = piece_size
        self.session_ttl = session_ttl
        self.users = {}
        self.storage = []
        self.check()

    def check(self):
        if not self.version:
            raise ValueError("version must not be empty (it is the codec key)")
        if int(self.piece_size) < 1:
            raise ValueError("piece size must be at least 1")
        if float(self.session_ttl) < 0:
            raise ValueError("session ttl must not be negative")

    def update(self, values):
        with self.lock:
            saved = {k: getattr(self, k) for k in self.TEXT_KEYS + self.NUMBER_KEYS}
            try:
                for key, value in values.items():
                    if key in self.TEXT_KEYS:
                        setattr(self, key, str(value))
                    elif key == "piece_size":
                        self.piece_size = int(value)
                    elif key == "session_ttl":
                        self.session_ttl = float(value)
                    else:
                        raise ValueError("unknown setting " + key)
                self.check()
            except (TypeError, ValueError):
                for key, value in saved.items():
                    setattr(self, key, value)
                raise

    def add_user(self, user_id, password):
        if not user_id:
            raise ValueError("user id must not be empty")
        with self.lock:
            self.users[user_id] = password

    def set_storage(self, servers, replace=True):
        with self.lock:
            if replace:
                self.storage = []
            for server in servers:
                self.storage = [s for s in self.storage
                                if s.server_no != server.server_no] + [server]

    def server(self, server_no):
        with self.lock:
            for server in self.storage:
                if server.server_no == server_no:
                    return server
        return None

    def servers(self):
        with self.lock:
            return list(self.storage)

    def describe(self):
        with self.lock:
            out = {k: getattr(self, k) for k in self.TEXT_KEYS + self.NUMBER_KEYS}
            out["users"] = sorted(self.users)
            out["storage"] = [s.describe() for s in self.storage]
            return out


class Service:
    def __init__(self, store, config):
        self.store = store
        self.config = config
        self._handlers = {
            LOGIN_PATH: self.login,
            DESCRIBE_PATH: self.describe_file,
            REGISTER_PATH: self.register_upload,
            UPLOAD_REPORT_PATH: self.upload_report,
            UPLOAD_STATUS_PATH: self.upload_status,
            DOWNLOAD_REPORT_PATH: self.download_report,
            KEEP_SESSION_PATH: self.keep_session,
            ERROR_REPORT_PATH: self.error_report,
            FULL_LOG_PATH: self.full_log,
        }

    def knows(self, path):
        return path in self._handlers

    def session_user(self, sid):
        return self.store.touch_session(sid, float(self.config.session_ttl))

    def handle(self, path, params, body, user, sid):
        """The reply of endpoint path; user is the session's user or None."""
        if path not in OPEN_PATHS and user is None:
            return failure(path, MSG_LOGIN_ERROR)
        return self._handlers[path](params, body, user, sid)

    # -- login -----------------------------------------------------------

    def login(self, params, body, user, sid):
        cfg = self.config
        key = cfg.version
        if version_less(params.get("sVersion", ""), cfg.version):
            return failure(LOGIN_PATH, MSG_VERSION_FAIL,
                           [("sDownloadUrl", cfg.download_url)])
        service = decode_value(params.get("nServiceNo", ""), key)
        user_id = decode_value(params.get("sId", ""), key)
        password = decode_value(params.get("sPassword", ""), key)
        if service != b"1":
            return failure(LOGIN_PATH, "service error")
        with cfg.lock:
            known = cfg.users.get(user_id.decode("utf-8", errors="replace"))
        if not user_id or known is None or known.encode("utf-8") != password:
            return failure(LOGIN_PATH, MSG_LOGIN_FAIL)
        user_text = user_id.decode("utf-8", errors="replace")
        new_sid = self.store.new_session(user_text)
        items = [("nResult", 1), ("sMessage", MSG_OK),
                 ("sId", encode_value(user_id, key)),
                 ("sVersionZor", cfg.version_zor)]
        if params.get("emConfig") == "Y":
            items.append(("aConfig", [
                ("nCheckSize", cfg.check_size),
                ("nCheckTime", cfg.check_time),
                ("nMinSpeedWhitMD", cfg.min_speed),
                ("bUseLogSave", cfg.use_log_save),
                ("SendErrorLog", cfg.send_error_log),
            ]))
        cookie = f"{SESSION_COOKIE}={new_sid}; path=/"
        return Reply(xml.document("aLogin", items), headers=[("Set-Cookie", cookie)])

    def keep_session(self, params, body, user, sid):
        self.store.touch_session(sid, float(self.config.session_ttl), keep_alive=True)
        return Reply(xml.result("aSession", 1, MSG_OK))

    # -- download description --------------------------------------------

    def describe_file(self, params, body, user, sid):
        file_no = parse_int(params.get("nFileNo"))
        if file_no is None or file_no <= 0:
            return failure(DESCRIBE_PATH, "invalid file number")
        return Reply(self.description(file_no))

    def description(self, file_no):
        """The description reply of a file (also shown by the admin API)."""
        info = self.store.file_tree(file_no)
        if info is None:
            return xml.result("aDownload", 0, "file not found")
        if info.get("seed") is not None:
            return self._seed_description(info)
        if info["status"] != STATUS_COMPLETE:
            return xml.result("aDownload", 0, "file not complete")
        key = self.config.version
        chunks = []
        for chunk in info["chunks"]:
            pieces = []
            for piece in chunk["pieces"]:
                servers = []
                for entry in piece["servers"]:
                    server = self.config.server(entry["server_no"])
                    if server is not None:
                        servers.append(server.row(key))
                pieces.append([("nRaidNo", piece["piece_no"]),
                               ("nOrder", piece["raid_order"]),
                               ("sHash", piece["hash"]),
                               ("nSize", piece["size"]),
                               ("aServers", xml.rows(servers))])
            chunks.append([("nChunkNo", chunk["chunk_no"]),
                           ("nOrder", chunk["chunk_order"]),
                           ("sHash", chunk["hash"]),
                           ("nSize", chunk["size"]),
                           ("aRaid", xml.rows(pieces))])
        return xml.document("aDownload", [
            ("nResult", 1), ("nFileNo", info["file_no"]), ("nName", info["name"]),
            ("nHash", info["full_hash"]), ("nSize", info["size"]),
            ("aChunk", xml.rows(chunks))])

    def _seed_description(self, info):
        key = self.config.version
        chunks = []
        for chunk in info["seed"]:
            pieces = []
            for piece in chunk["pieces"]:
                servers = []
                for entry in piece["servers"]:
                    if isinstance(entry, dict):
                        servers.append([(name, encode_value(str(entry[name]), key))
                                        for name in SEED_SERVER_FIELDS if name in entry])
                    else:
                        server = self.config.server(entry)
                        if server is not None:
                            servers.append(server.row(key))
                pieces.append([(name, piece[name]) for name in SEED_PIECE_FIELDS]
                              + [("aServers", xml.rows(servers))])
            chunks.append([(name, chunk[name]) for name in SEED_CHUNK_FIELDS]
                          + [("aRaid", xml.rows(pieces))])
        return xml.document("aDownload", [
            ("nResult", 1), ("nFileNo", info["file_no"]), ("nName", info["name"]),
            ("nHash", info["full_hash"]), ("nSize", info["size"]),
            ("aChunk", xml.rows(chunks))])

    # -- upload registration ----------------------------------------------

    def register_upload(self, params, body, user, sid):
        name = params.get("sName", "")
        size = parse_int(params.get("nSize"))
        partial = params.get("sHashPartial", "")
        if not name.strip():
            return failure(REGISTER_PATH, "invalid name")
        if size is None or size < 0:
            return failure(REGISTER_PATH, "invalid size")
        chunks, raids, piece = choose_geometry(size, int(self.config.piece_size))
        file_no, known = self.store.register_file(name, size, partial, chunks, raids,
                                                  piece, user)
        if known is not None:
            message = MSG_FILE_EXISTS if known == STATUS_COMPLETE else MSG_FILE_UPLOADING
            return failure(REGISTER_PATH, message, [("nFileNo", file_no)])
        key = self.config.version
        servers = [server.row(key) for server in self.config.servers()]
        return Reply(xml.document("aUpload", [
            ("nResult", 1), ("sMessage", MSG_OK), ("nFileNo", file_no),
            ("sName", name), ("nSize", size),
            ("aHash", [("sPartial", partial), ("sFull", "")]),
            ("aChunk", [("nCount", chunks), ("nSize", raids * piece)]),
            ("aRaid", [("nCount", raids), ("nSize", piece)]),
            ("aServers", xml.rows(servers))]))

    # -- upload reports ---------------------------------------------------

    def _upload_file(self, params, path):
        file_no = parse_int(params.get("nFileNo"))
        info = self.store.get_file(file_no) if file_no is not None else None
        if info is None:
            return None, failure(path, "file not found")
        return info, None

    def upload_report(self, params, body, user, sid):
        info, refusal = self._upload_file(params, UPLOAD_REPORT_PATH)
        if refusal:
            return refusal
        file_no = info["file_no"]
        chunk_order = parse_int(params.get("nChunkOrder"))
        size = parse_int(params.get("nSize"))
        piece_hash = params.get("sHash", "")
        in_range = lambda value, low, high: (  # noqa: E731
            value is not None and value >= low and (high <= 0 or value <= high))
        if "nRaidOrder" in params:
            raid_order = parse_int(params.get("nRaidOrder"))
            server_no = parse_int(params.get("nServerNo"))
            server_type = params.get("emServerType", "")
            if not (in_range(chunk_order, 1, info["chunk_count"])
                    and in_range(raid_order, 0, info["raid_count"])
                    and in_range(size, 0, 0) and server_no is not None):
                return failure(UPLOAD_REPORT_PATH, "invalid piece report")
            if server_type not in SERVER_TYPES:
                return failure(UPLOAD_REPORT_PATH, "invalid server type")
            self.store.record_piece(file_no, chunk_order, raid_order, piece_hash,
                                    size, server_no, server_type)
        elif "nChunkOrder" in params:
            if not (in_range(chunk_order, 1, info["chunk_count"]) and in_range(size, 0, 0)):
                return failure(UPLOAD_REPORT_PATH, "invalid chunk report")
            self.store.record_chunk(file_no, chunk_order, piece_hash, size)
        elif "sHash" in params:
            self.store.set_full_hash(file_no, piece_hash)
        else:
            return failure(UPLOAD_REPORT_PATH, "invalid report")
        return Reply(xml.result("aUpload", 1, MSG_OK))

    def upload_status(self, params, body, user, sid):
        info, refusal = self._upload_file(params, UPLOAD_STATUS_PATH)
        if refusal:
            return refusal
        status = UPLOAD_STATUSES.get(params.get("emStatus", ""))
        if status is None:
            return failure(UPLOAD_STATUS_PATH, "invalid status")
        self.store.set_file_status(info["file_no"], status)
        return Reply(xml.result("aUpload", 1, MSG_OK))

    # -- download reports -------------------------------------------------

    def download_report(self, params, body, user, sid):
        path = DOWNLOAD_REPORT_PATH
        file_no = parse_int(params.get("nFileNo"))
        if file_no is None or self.store.get_file(file_no) is None:
            return failure(path, "file not found")
        result = params.get("emResult", "")
        if result == "ING" and "nLogNo" not in params:
            log_no = self.store.start_download_log(file_no, user)
        elif result in ("ING", "PAZ", "FAL", "CPL"):
            log_no = parse_int(params.get("nLogNo"))
            if log_no is None:
                return failure(path, "invalid log number")
            if result == "ING":
                done = self.store.update_download_log(log_no, file_no, "ING", resume=True)
            else:
                counts = [parse_int(params.get(k)) for k in ("nDakByte", "nWemByte", "nZorByte")]
                if any(c is None or c < 0 for c in counts):
                    return failure(path, "invalid byte counts")
                done = self.store.update_download_log(log_no, file_no, result, *counts)
            if not done:
                return failure(path, "log not found")
        else:
            return failure(path, "invalid result")
        return Reply(xml.document("aDownload", [
            ("nResult", 1), ("nLogNo", log_no), ("sMessage", MSG_OK)]))

    # -- error reports ----------------------------------------------------

    def error_report(self, params, body, user, sid):
        self.store.add_error_report({
            "server_no": params.get("nServerNo"), "file_no": params.get("nFileNo"),
            "part": params.get("emPart"), "category": params.get("sCategory"),
            "code": params.get("sCode"), "message": params.get("sMessage"),
            "description": params.get("sDescription")})
        return Reply(xml.result("aError", 1, MSG_OK))

    def full_log(self, params, body, user, sid):
        fields = dict(urllib.parse.parse_qsl(body or b"", keep_blank_values=True))
        self.store.add_full_log(
            fields.get(b"nFileNo", b"").decode("utf-8", errors="replace"),
            fields.get(b"sCategory", b"").decode("utf-8", errors="replace"),
            fields.get(b"sContents", b""), body or b"")
        return Reply(xml.result("aError", 1, MSG_OK))


# -- seeded descriptions ------------------------------------------------------

SEED_CHUNK_FIELDS = ("nChunkNo", "nOrder", "sHash", "nSize")
SEED_PIECE_FIELDS = ("nRaidNo", "nOrder", "sHash", "nSize")
SEED_SERVER_FIELDS = ("sIp", "nPort", "sId", "sPassword", "sType", "nServerNo")


def _scalar(value, what):
    if isinstance(value, bool) or not isinstance(value, (int, str)):
        raise ValueError(what + " must be a number or a text")
    return value


def _pick(obj, *names):
    for name in names:
        if name in obj:
            return obj[name]
    return None


def normalize_seed(seed):
    """Check a seeded description and fill its defaults.

    Returns (file number or 0, name, size, full hash, partial hash, chunks).
    """
    if not isinstance(seed, dict):
        raise ValueError("a seed is a JSON object")
    chunk_list = _pick(seed, "chunks", "aChunk") or []
    if not isinstance(chunk_list, list):
        raise ValueError("chunks must be a list")
    chunks = []
    data_bytes = 0
    piece_no = 0
    for c_index, chunk_in in enumerate(chunk_list):
        if not isinstance(chunk_in, dict):
            raise ValueError("a chunk is an object")
        piece_list = _pick(chunk_in, "pieces", "aRaid") or []
        if not isinstance(piece_list, list):
            raise ValueError("pieces must be a list")
        pieces = []
        for p_index, piece_in in enumerate(piece_list):
            if not isinstance(piece_in, dict):
                raise ValueError("a piece is an object")
            piece_no += 1
            piece = {
                "nRaidNo": _scalar(piece_in.get("nRaidNo", piece_no), "nRaidNo"),
                "nOrder": _scalar(piece_in.get("nOrder", p_index), "nOrder"),
                "sHash": _scalar(piece_in.get("sHash", ""), "sHash"),
                "nSize": _scalar(piece_in.get("nSize", 0), "nSize"),
            }
            servers = _pick(piece_in, "servers", "aServers") or []
            if not isinstance(servers, list):
                raise ValueError("servers must be a list")
            for entry in servers:
                if isinstance(entry, dict):
                    for name, value in entry.items():
                        if name not in SEED_SERVER_FIELDS:
                            raise ValueError("unknown server field " + name)
                        _scalar(value, name)
                elif isinstance(entry, bool) or not isinstance(entry, int):
                    raise ValueError("a server is a server number or an object")
            piece["servers"] = servers
            if isinstance(piece["nSize"], int) and piece["nOrder"] != 0:
                data_bytes += piece["nSize"]
            pieces.append(piece)
        sizes = [p["nSize"] for p in pieces if isinstance(p["nSize"], int)]
        chunks.append({
            "nChunkNo": _scalar(chunk_in.get("nChunkNo", c_index + 1), "nChunkNo"),
            "nOrder": _scalar(chunk_in.get("nOrder", c_index + 1), "nOrder"),
            "sHash": _scalar(chunk_in.get("sHash", ""), "sHash"),
            "nSize": _scalar(chunk_in.get("nSize", sum(sizes)), "nSize"),
            "pieces": pieces,
        })
    file_no = seed.get("nFileNo", 0)
    if isinstance(file_no, bool) or not isinstance(file_no, int) or file_no < 0:
        raise ValueError("nFileNo must be a positive number")
    size = seed.get("nSize", data_bytes)
    if isinstance(size, bool) or not isinstance(size, int):
        raise ValueError("nSize must be a number")
    name = str(_pick(seed, "nName", "sName") or "")
    full_hash = str(_pick(seed, "nHash", "sHash", "sFull") or "")
    partial = str(seed.get("sHashPartial") or seed.get("sPartial") or "")
    return file_no, name, size, full_hash, partial, chunks
