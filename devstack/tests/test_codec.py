import base64

import pytest

from corvane_codec import decode_value, encode_value

KEY = "4.2.7"


def numbers(encoded):
    """The decimal numbers inside an encoded value."""
    raw = base64.b64decode(encoded)
    assert raw.endswith(b"\x08") or raw == b""
    return [int(n) for n in raw.split(b"\x08")[:-1]]


@pytest.mark.parametrize("text, expected", [
    (b"", []),
    # '1' ^ '4' = 0x31 ^ 0x34
    (b"1", [5]),
    # a byte equal to its key byte gives 0
    (b"4.2.7", [0, 0, 0, 0, 0]),
    # byte 6 is combined with the first key byte again
    (b"4.2.74", [0, 0, 0, 0, 0, 0]),
    (b"abcdefg", [0x61 ^ 0x34, 0x62 ^ 0x2E, 0x63 ^ 0x32, 0x64 ^ 0x2E, 0x65 ^ 0x37,
                  0x66 ^ 0x34, 0x67 ^ 0x2E]),
    # bytes of 128 and more are negative (signed 8-bit) before the XOR
    (b"\xb0\xff", [(0xB0 - 256) ^ 0x34, -1 ^ 0x2E]),
])
def test_encode_numbers(text, expected):
    encoded = encode_value(text, KEY)
    assert numbers(encoded) == expected
    assert len(encoded) % 4 == 0
    assert decode_value(encoded, KEY) == text


def test_known_answers():
    assert encode_value("1", KEY) == "NQg="
    assert encode_value("", KEY) == ""
    assert decode_value("", KEY) == b""
    assert all(n < 0 for n in numbers(encode_value("한글", KEY)))


def test_round_trip_of_every_byte_and_length():
    for length in range(1, 20):
        text = bytes((i * 37 + length) % 255 + 1 for i in range(length))
        assert decode_value(encode_value(text, KEY), KEY) == text
    everything = bytes(range(1, 256))
    assert decode_value(encode_value(everything, KEY), KEY) == everything


@pytest.mark.parametrize("mangle", [
    lambda s: "\r\n".join(s[i:i + 4] for i in range(0, len(s), 4)),
    lambda s: " " + s.replace("=", "") + "\n",
    lambda s: "\t".join(s),
])
def test_decode_skips_characters_outside_the_alphabet(mangle):
    encoded = encode_value("storage-password", KEY)
    assert decode_value(mangle(encoded), KEY) == b"storage-password"


@pytest.mark.parametrize("raw, expected", [
    (b"5\x08", b"1"),
    (b"5\x0812", b"1"),          # an unterminated last number is dropped
    (b"x\x08", b"4"),            # not decimal: reads as 0, giving the key byte
    (b"\x085\x08", b""),         # a separator at the very start ends the walk
    (b"5\x08\x00" + b"5\x08", b"1"),   # the decoded text ends at a zero byte
    (b"-76\x08", bytes([(-76 ^ 0x34) & 0xFF])),
])
def test_lenient_decoding(raw, expected):
    assert decode_value(base64.b64encode(raw).decode(), KEY) == expected


def test_codec_output_holds_no_reserved_characters_but_padding():
    # The intermediate text holds only digits, '-' and byte 8, so its Base64
    # form never contains '+' or '/'; '=' is the only character a query
    # must carry with care.
    seen = set()
    for i in range(256):
        seen |= set(encode_value(bytes([i or 1, 255 - i or 1, 7]), KEY))
    assert not seen & {"+", "/"}
