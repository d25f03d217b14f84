"""The test and admin API of the control service (paths under /_admin/).

Replies are JSON, except the text listing of requests and the raw body of
one request.  Requests to the admin API are not recorded and need no
session.  Arguments come from the query, from a JSON object in the body, or
both (the body's values win).
"""

import base64
import json

from control_faults import FaultError
from control_service import StorageServer, normalize_seed

RESET_PARTS = ("requests", "faults", "sessions", "files", "reports")

JSON_TYPE = "application/json"


class AdminError(Exception):
    def __init__(self, message, status=400):
        super().__init__(message)
        self.status = status


def _json(value, status=200):
    return status, JSON_TYPE, (json.dumps(value, indent=1) + "\n").encode("utf-8")


def _flag(value):
    if isinstance(value, str):
        return value.lower() in ("1", "true", "yes", "y", "on")
    return bool(value)


class Admin:
    def __init__(self, service, faults, ports):
        self.service = service
        self.store = service.store
        self.config = service.config
        self.faults = faults
        self.ports = ports
        self._routes = {
            ("GET", "/_admin/ping"): self.ping,
            ("GET", "/_admin/requests"): self.requests,
            ("GET", "/_admin/request_body"): self.request_body,
            ("POST", "/_admin/reset"): self.reset,
            ("POST", "/_admin/fault"): self.add_fault,
            ("GET", "/_admin/faults"): self.list_faults,
            ("POST", "/_admin/faults/clear"): self.clear_faults,
            ("POST", "/_admin/seed"): self.seed,
            ("GET", "/_admin/file"): self.file,
            ("GET", "/_admin/state"): self.state,
            ("GET", "/_admin/config"): self.get_config,
            ("POST", "/_admin/config"): self.set_config,
            ("POST", "/_admin/storage"): self.storage,
            ("POST", "/_admin/user"): self.user,
        }

    def handle(self, method, path, pairs, body, content_type):
        """(status, content type, body) of an admin request."""
        route = self._routes.get((method, path))
        if route is None:
            known = any(p == path for _, p in self._routes)
            return _json({"error": "method not allowed" if known else "no such admin path"},
                         405 if known else 404)
        args = {}
        multi = {}
        for name, value in pairs:
            args[name] = value
            multi.setdefault(name, []).append(value)
        raw_body = body or b""
        # A JSON body is read when it says so, or when there is no query; with
        # a query (a fault given as query arguments) the body is taken raw.
        if "json" in (content_type or "").lower() or (
                not pairs and raw_body.lstrip()[:1] in (b"{", b"[")):
            if raw_body.strip():
                try:
                    parsed = json.loads(raw_body.decode("utf-8"))
                except (UnicodeDecodeError, ValueError) as err:
                    return _json({"error": "body is not JSON: %s" % err}, 400)
                if isinstance(parsed, dict):
                    args.update(parsed)
                else:
                    args["_list"] = parsed
            raw_body = None
        try:
            return route(args, multi, raw_body)
        except (AdminError, FaultError, ValueError, TypeError) as err:
            return _json({"error": str(err)}, getattr(err, "status", 400))

    # -- reading -----------------------------------------------------------

    def ping(self, args, multi, body):
        return _json({"ok": True, "port": self.ports[0], "log_port": self.ports[1]})

    def requests(self, args, multi, body):
        since = int(args.get("since", 0) or 0)
        records = self.store.requests(since)
        if args.get("path"):
            records = [r for r in records if r["path"] == args["path"]]
        if args.get("server"):
            records = [r for r in records if r["server"] == args["server"]]
        if args.get("format", "json") == "text":
            lines = "".join("%d\t%s\t%s\t%s\t%d\n" % (
                r["id"], r["server"], r["method"], r["target"],
                1 if r["cookie"] is not None else 0) for r in records)
            return 200, "text/plain; charset=iso-8859-1", lines.encode("latin-1")
        return _json({"requests": records,
                      "last_id": records[-1]["id"] if records else since})

    def request_body(self, args, multi, body):
        record = self.store.request(int(args.get("id", 0) or 0))
        if record is None:
            raise AdminError("no such request", 404)
        return (200, "application/octet-stream",
                base64.b64decode(record.get("body_b64") or ""))

    def file(self, args, multi, body):
        file_no = int(args.get("nFileNo", 0) or 0)
        tree = self.store.file_tree(file_no)
        if tree is None:
            raise AdminError("no such file", 404)
        tree["description"] = self.service.description(file_no).decode("utf-8")
        return _json(tree)

    def state(self, args, multi, body):
        out = self.store.snapshot()
        out["faults"] = self.faults.describe()
        out["config"] = self.config.describe()
        return _json(out)

    def list_faults(self, args, multi, body):
        return _json({"faults": self.faults.describe()})

    def get_config(self, args, multi, body):
        return _json(self.config.describe())

    # -- changing ----------------------------------------------------------

    def reset(self, args, multi, body):
        what = args.get("what", ",".join(RESET_PARTS))
        parts = what if isinstance(what, list) else [p for p in str(what).split(",") if p]
        unknown = [p for p in parts if p not in RESET_PARTS]
        if unknown:
            raise AdminError("unknown reset part " + ", ".join(unknown))
        self.store.reset(parts)
        if "faults" in parts:
            self.faults.clear()
        return _json({"ok": True, "reset": parts})

    def add_fault(self, args, multi, body):
        fields = dict(args)
        fields.pop("_list", None)
        if body and fields.get("kind", "body") in ("body", "garbage", "zero") \
                and fields.get("body") is None and fields.get("body_b64") is None:
            fields["body"] = body
        fault = self.faults.add(fields)
        return _json({"ok": True, "fault": fault.describe()})

    def clear_faults(self, args, multi, body):
        self.faults.clear(args.get("path") or None)
        return _json({"ok": True})

    def seed(self, args, multi, body):
        file_no, name, size, full_hash, partial, chunks = normalize_seed(args)
        file_no = self.store.seed_file(file_no, name, size, full_hash, partial, chunks)
        return _json({"ok": True, "nFileNo": file_no})

    def set_config(self, args, multi, body):
        self.config.update({k: v for k, v in args.items() if k != "_list"})
        return _json(self.config.describe())

    def storage(self, args, multi, body):
        entries = args.get("_list", args.get("servers"))
        if entries is None:
            entries = multi.get("server", [])
        if not isinstance(entries, list):
            raise AdminError("servers must be a list")
        servers = [StorageServer.from_json(e) for e in entries]
        self.config.set_storage(servers, _flag(args.get("replace", True)))
        return _json({"ok": True, "storage": self.config.describe()["storage"]})

    def user(self, args, multi, body):
        self.config.add_user(str(args.get("id", "")), str(args.get("password", "")))
        return _json({"ok": True})
