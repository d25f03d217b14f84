"""Scripted misbehaviour of the control service, set up through the admin API.

A fault belongs to one endpoint path (or "*" for every service path) and is
used by the next requests of that path: a fault with a count serves that
many requests and is then gone, a sticky fault stays until it is cleared.
Faults of one path are used in the order they were added; the faults of the
path itself come before those of "*".
"""

import base64
import itertools
import threading

KINDS = ("body", "fail", "login_error", "delay", "drop", "garbage", "zero")

DEFAULT_GARBAGE = b"<html><body>this is not the reply you are looking for"
DEFAULT_ZERO_TAIL = b"<garbage after the zero byte"
ANY_PATH = "*"


class FaultError(ValueError):
    pass


def _number(args, key, default, kind=float, minimum=0):
    value = args.get(key, default)
    if value is None or value == "":
        return default
    try:
        value = kind(value)
    except (TypeError, ValueError):
        raise FaultError(f"{key} must be a number")
    if value < minimum:
        raise FaultError(f"{key} must be at least {minimum}")
    return value


def _flag(args, key):
    value = args.get(key, False)
    if isinstance(value, str):
        return value.lower() in ("1", "true", "yes", "y", "on")
    return bool(value)


def _bytes_field(args, key):
    """Bytes of args[key + "_b64"] (Base64) or args[key] (UTF-8 text); None
    when neither is given."""
    if args.get(key + "_b64") is not None:
        try:
            return base64.b64decode(args[key + "_b64"], validate=True)
        except (ValueError, TypeError):
            raise FaultError(f"{key}_b64 is not Base64")
    if args.get(key) is not None:
        value = args[key]
        return value if isinstance(value, bytes) else str(value).encode("utf-8")
    return None


class Fault:
    _ids = itertools.count(1)

    def __init__(self, args):
        path = args.get("path")
        if not isinstance(path, str) or not (path == ANY_PATH or path.startswith("/")):
            raise FaultError('path must be an endpoint path or "*"')
        if path.startswith("/_admin"):
            raise FaultError("the admin API cannot be faulted")
        kind = args.get("kind", "body")
        if kind not in KINDS:
            raise FaultError("kind must be one of " + ", ".join(KINDS))
        self.id = next(self._ids)
        self.path = path
        self.kind = kind
        self.sticky = _flag(args, "sticky") or str(args.get("count", "1")) == "0"
        self.remaining = None if self.sticky else _number(args, "count", 1, int, 1)
        self.used = 0
        self.delay = _number(args, "delay", 0.0)
        if kind == "delay":
            self.delay = _number(args, "seconds", self.delay)
        self.status = _number(args, "status", 200, int, 100)
        self.content_type = str(args.get("content_type") or "text/xml; charset=utf-8")
        self.message = str(args.get("message") or "fault")
        self.process = _flag(args, "process")
        self.offset = _number(args, "offset", None, int, 0)
        self.body = _bytes_field(args, "body")
        if kind == "body" and self.body is None:
            raise FaultError("a body fault needs body or body_b64")
        if kind == "garbage" and self.body is None:
            self.body = DEFAULT_GARBAGE
        if kind == "zero" and self.body is None:
            self.body = DEFAULT_ZERO_TAIL

    def describe(self):
        return {
            "id": self.id, "path": self.path, "kind": self.kind,
            "sticky": self.sticky, "remaining": self.remaining, "used": self.used,
            "delay": self.delay, "status": self.status,
            "content_type": self.content_type, "message": self.message,
            "process": self.process, "offset": self.offset,
            "body_b64": base64.b64encode(self.body).decode("ascii")
            if self.body is not None else None,
        }

    def zero_reply(self, normal):
        """The normal reply with a zero byte in it: at offset when given,
        else after the whole reply and followed by the tail."""
        if self.offset is None:
            return normal + b"\0" + self.body
        return normal[:self.offset] + b"\0" + normal[self.offset:]


class FaultBook:
    def __init__(self):
        self._lock = threading.Lock()
        self._faults = []

    def add(self, args):
        fault = Fault(args)
        with self._lock:
            self._faults.append(fault)
        return fault

    def take(self, path):
        """The fault serving this request of path, or None."""
        with self._lock:
            for wanted in (path, ANY_PATH):
                for fault in self._faults:
                    if fault.path != wanted:
                        continue
                    fault.used += 1
                    if fault.remaining is not None:
                        fault.remaining -= 1
                        if fault.remaining <= 0:
                            self._faults.remove(fault)
                    return fault
        return None

    def clear(self, path=None):
        with self._lock:
            if path is None:
                self._faults = []
            else:
                self._faults = [f for f in self._faults if f.path != path]

    def describe(self):
        with self._lock:
            return [f.describe() for f in self._faults]
