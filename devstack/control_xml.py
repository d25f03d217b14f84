"""Small XML replies of the control service.

A reply is built from (name, value) items: a value that is a list becomes
an element holding those items, anything else becomes an element holding
its text.  Elements are written without white space between them, so a
reader sees element children only.
"""

import re
from xml.sax.saxutils import escape

DECLARATION = b'<?xml version="1.0" encoding="utf-8"?>\n'

# Characters XML 1.0 cannot carry, not even as references.
_INVALID = re.compile("[^\u0009\u000a\u000d\u0020-\ud7ff\ue000-\ufffd\U00010000-\U0010ffff]")


def clean_text(value):
    if isinstance(value, bytes):
        value = value.decode("utf-8", errors="replace")
    return _INVALID.sub("?", str(value))


def _write(out, name, value):
    out.append("<" + name + ">")
    if isinstance(value, list):
        for child_name, child_value in value:
            _write(out, child_name, child_value)
    else:
        out.append(escape(clean_text(value)))
    out.append("</" + name + ">")


def document(root, items):
    """The bytes of a reply document with root element root."""
    out = []
    _write(out, root, items)
    return DECLARATION + "".join(out).encode("utf-8") + b"\n"


def rows(records):
    """A list element's items: one "row" element per record."""
    return [("row", record) for record in records]


def result(root, code, message, extra=()):
    """A reply carrying nResult, sMessage and any extra items after them."""
    return document(root, [("nResult", code), ("sMessage", message)] + list(extra))
