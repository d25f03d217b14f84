"""Credential codec of the Corvane control service.

Values are combined byte by byte with a repeating key (the library version
text), each result is written as a signed decimal number followed by a
backspace (byte 8), and the whole text is Base64-encoded.  The decoder is
lenient the same way the client's is: characters outside the Base64
alphabet are skipped, an unterminated last number is dropped and a number
that is not decimal reads as 0.
"""

SEPARATOR = 8

_ALPHABET = b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
_INDEX = {chr(c): i for i, c in enumerate(_ALPHABET)}


def _as_bytes(value):
    if isinstance(value, str):
        return value.encode("utf-8")
    return bytes(value)


def _signed8(byte):
    return byte - 256 if byte >= 128 else byte


def _b64encode(data):
    out = bytearray()
    for i in range(0, len(data), 3):
        group = data[i:i + 3]
        bits = int.from_bytes(group + b"\0" * (3 - len(group)), "big")
        chars = [_ALPHABET[(bits >> shift) & 0x3F] for shift in (18, 12, 6, 0)]
        keep = len(group) + 1
        out += bytes(chars[:keep]) + b"=" * (4 - keep)
    return out.decode("ascii")


def _b64decode_lenient(text):
    """Decode Base64, skipping every character outside the alphabet.

    Trailing bits that do not fill a whole byte give nothing.
    """
    out = bytearray()
    acc = 0
    nbits = 0
    for c in text:
        value = _INDEX.get(c)
        if value is None:
            continue
        acc = (acc << 6) | value
        nbits += 6
        if nbits >= 8:
            nbits -= 8
            out.append((acc >> nbits) & 0xFF)
            acc &= (1 << nbits) - 1
    return bytes(out)


def _atoi(digits):
    """Decimal value of an optional minus sign and digits; 0 when there are none."""
    negative = digits[:1] == b"-"
    if negative:
        digits = digits[1:]
    end = 0
    while end < len(digits) and 0x30 <= digits[end] <= 0x39:
        end += 1
    if end == 0:
        return 0
    value = int(digits[:end])
    return -value if negative else value


def encode_value(text, key):
    """Encode text (str as UTF-8, or bytes) with key; returns the Base64 text."""
    data = _as_bytes(text)
    key = _as_bytes(key)
    if not key:
        raise ValueError("codec key must not be empty")
    parts = bytearray()
    for pos, byte in enumerate(data):
        value = _signed8(byte) ^ _signed8(key[pos % len(key)])
        parts += str(value).encode("ascii")
        parts.append(SEPARATOR)
    return _b64encode(bytes(parts))


def decode_value(encoded, key):
    """Decode an encoded value with key; returns the decoded bytes."""
    if isinstance(encoded, (bytes, bytearray)):
        encoded = bytes(encoded).decode("latin-1")
    key = _as_bytes(key)
    if not key:
        raise ValueError("codec key must not be empty")
    text = _b64decode_lenient(encoded)
    zero = text.find(b"\0")
    if zero >= 0:
        text = text[:zero]
    out = bytearray()
    start = 0
    pos = 0
    while True:
        sep = text.find(bytes([SEPARATOR]), start)
        if sep <= 0:
            break
        number = _atoi(text[start:sep])
        out.append((number ^ _signed8(key[pos % len(key)])) & 0xFF)
        start = sep + 1
        pos += 1
    return bytes(out)


def decode_text(encoded, key):
    """decode_value as a str (UTF-8, undecodable bytes replaced)."""
    return decode_value(encoded, key).decode("utf-8", errors="replace")
