import hashlib
import json
import os
import resource
import subprocess
import sys
import xml.etree.ElementTree as ET

import pytest

from conftest import DEVSTACK, KEY
from corvane_codec import decode_text
from publish import partial_md5, publish

PUBLISH = os.path.join(DEVSTACK, "publish.py")
TYPES = ("dak", "wem", "zor")


@pytest.fixture
def roots(tmp_path):
    """Three empty server roots."""
    out = []
    for k in range(3):
        root = tmp_path / ("s%d" % (k + 1))
        root.mkdir()
        out.append(str(root))
    return out


def specs(roots):
    # Server numbers 21..23; the third password holds ':' on purpose.
    passwords = ("pw1", "pw two", "p:w:3")
    return ["%s:%s:127.0.0.%d:%d:user%d:%s:%d" % (root, TYPES[k], 11 + k, 2121 + k, k + 1,
                                                   passwords[k], 21 + k)
            for k, root in enumerate(roots)]


def control(server):
    return "http://127.0.0.1:%d" % server.port


def data_file(tmp_path, size, seed=1, name="movie.bin"):
    path = tmp_path / name
    path.write_bytes(bytes((i * 131 + seed * 7 + (i >> 8)) % 256 for i in range(size)))
    return str(path)


def on_disk(roots, name):
    """Server numbers (21..) whose root holds the piece file, and its bytes."""
    found = {}
    for k, root in enumerate(roots):
        path = os.path.join(root, name[:2], name)
        if os.path.exists(path):
            with open(path, "rb") as f:
                found[21 + k] = f.read()
    return found


def xor(parts, size):
    out = bytearray(size)
    for part in parts:
        for i, b in enumerate(part):
            out[i] ^= b
    return bytes(out)


def description(server, file_no):
    """The description reply as (file fields, chunks); a chunk is (fields,
    pieces); a piece is (fields, decoded server rows)."""
    server.login()
    root = ET.fromstring(server.get("/download/get_server_list2.php?nFileNo=%d" % file_no))
    assert root.findtext("nResult") == "1"
    scalars = lambda row: {c.tag: c.text or "" for c in row if len(c) == 0}  # noqa: E731
    chunks = []
    for chunk in root.findall("aChunk/row"):
        pieces = []
        for piece in chunk.findall("aRaid/row"):
            rows = [{c.tag: decode_text(c.text, KEY) for c in row}
                    for row in piece.findall("aServers/row")]
            pieces.append((scalars(piece), rows))
        chunks.append((scalars(chunk), pieces))
    return scalars(root), chunks


def test_round_robin_pieces_and_description(server, roots, tmp_path):
    size = 4901  # 4 chunks of 5 pieces of 246 bytes; the last piece holds 227
    path = data_file(tmp_path, size)
    content = open(path, "rb").read()
    out = publish(path, control(server), specs(roots), piece_size=300)
    assert (out["chunks"], out["raids"], out["piece_size"], out["nSize"]) == (4, 5, 246, size)
    assert out["nHash"] == hashlib.md5(content).hexdigest()

    pieces = {(p["chunk"], p["order"]): p for p in out["pieces"]}
    assert len(pieces) == 4 * 6
    for queued, (chunk, order) in enumerate((c, o) for c in range(1, 5) for o in (1, 2, 3, 4, 5, 0)):
        piece = pieces[(chunk, order)]
        start = ((chunk - 1) * 5 + order - 1) * 246
        expected = content[start:start + 246] if order else None
        found = on_disk(roots, piece["name"])
        # the uploader's queue order, over the three servers in turn
        assert piece["servers"] == piece["written"] == [21 + queued % 3]
        assert list(found) == piece["servers"]
        data = found[piece["servers"][0]]
        if order:
            assert data == expected
        else:
            parts = [content[start + j * 246:start + (j + 1) * 246] for j in range(1, 6)]
            assert data == xor(parts, 246)
            # any one data piece is the checksum XOR the other four
            for j in range(5):
                others = parts[:j] + parts[j + 1:]
                assert xor(others + [data], 246)[:len(parts[j])] == parts[j]
        digest = hashlib.md5(data).hexdigest()
        assert piece["name"] == "%s_%d%s" % (digest, len(data), "" if order else "_c")
        assert (piece["sHash"], piece["nSize"]) == (digest, len(data))
    assert pieces[(4, 5)]["nSize"] == 227 and pieces[(4, 0)]["nSize"] == 246

    fields, chunks = description(server, out["nFileNo"])
    assert (fields["nName"], fields["nHash"], fields["nSize"]) == (
        "movie.bin", out["nHash"], str(size))
    assert len(chunks) == 4
    for k, (chunk, listed) in enumerate(chunks):
        data = content[k * 1230:(k + 1) * 1230]
        assert chunk["nChunkNo"] == chunk["nOrder"] == str(k + 1)
        assert chunk["sHash"] == hashlib.md5(data).hexdigest()
        assert int(chunk["nSize"]) == len(data) + 246
        assert [p["nOrder"] for p, _ in listed] == ["0", "1", "2", "3", "4", "5"]
        for piece, rows in listed:
            made = pieces[(k + 1, int(piece["nOrder"]))]
            assert (piece["sHash"], int(piece["nSize"])) == (made["sHash"], made["nSize"])
            (row,) = rows
            k_server = made["servers"][0] - 21
            assert row == {"sIp": "127.0.0.%d" % (11 + k_server), "nPort": str(2121 + k_server),
                           "sId": "user%d" % (k_server + 1),
                           "sPassword": ("pw1", "pw two", "p:w:3")[k_server],
                           "sType": TYPES[k_server], "nServerNo": str(made["servers"][0])}
    # the file is also known to a registration of the same file
    status, stored = server.admin("GET", "file?nFileNo=%d" % out["nFileNo"])
    assert stored["partial_hash"] == out["nHash"] and stored["status"] == "complete"


@pytest.mark.parametrize("size, piece_size, sizes", [
    (3, None, [[3]]),               # one chunk of one piece
    (7, 2, [[2], [2], [2], [1]]),   # the last checksum piece is the short piece padded
])
def test_single_piece_chunks(server, roots, tmp_path, size, piece_size, sizes):
    path = data_file(tmp_path, size)
    content = open(path, "rb").read()
    out = publish(path, control(server), specs(roots), piece_size=piece_size)
    assert (out["chunks"], out["raids"]) == (len(sizes), 1)
    p = out["piece_size"]
    for k, [n] in enumerate(sizes):
        data_piece, check = [q for q in out["pieces"] if q["chunk"] == k + 1][::-1]
        assert (data_piece["order"], check["order"]) == (1, 0)
        data = content[k * p:k * p + n]
        assert on_disk(roots, data_piece["name"]) == {data_piece["servers"][0]: data}
        padded = data + bytes(p - n)
        assert on_disk(roots, check["name"]) == {check["servers"][0]: padded}
        assert check["name"] == "%s_%d_c" % (hashlib.md5(padded).hexdigest(), p)
    _, chunks = description(server, out["nFileNo"])
    assert [[p["nOrder"] for p, _ in listed] for _, listed in chunks] == [["0", "1"]] * len(sizes)


def test_damaged_layouts(server, roots, tmp_path):
    path = data_file(tmp_path, 5 * 100)  # one chunk, pieces of 100 bytes
    content = open(path, "rb").read()
    out = publish(path, control(server), specs(roots), placement="copies=2", piece_size=100,
                  omit=["1:3"], corrupt=["1:2", "1:4"], dead=[22])
    pieces = {p["order"]: p for p in out["pieces"]}
    # queue order 1..5, 0: piece i on servers i and i+1 (mod 3); nothing on 22
    assert [pieces[o]["servers"] for o in (1, 2, 3, 4, 5, 0)] == [
        [21, 22], [22, 23], [23, 21], [21, 22], [22, 23], [23, 21]]
    assert all(22 not in p["written"] for p in out["pieces"])
    assert not any(os.listdir(roots[1]))
    # corrupt: inverted bytes on the first live server, the others correct
    for order, bad in ((2, 23), (4, 21)):
        right = content[(order - 1) * 100:order * 100]
        assert pieces[order]["corrupt"] == bad
        found = on_disk(roots, pieces[order]["name"])
        assert found[bad] == bytes(255 - b for b in right)
        assert all(found[s] == right for s in found if s != bad)
    # the omitted piece is stored but not described
    assert set(on_disk(roots, pieces[3]["name"])) == {21, 23} and pieces[3]["omitted"]
    _, [(_, listed)] = description(server, out["nFileNo"])
    assert [p["nOrder"] for p, _ in listed] == ["0", "1", "2", "4", "5"]
    by_order = {p["nOrder"]: (p, rows) for p, rows in listed}
    # the corrupt piece keeps its right hash; the dead server is still listed
    assert by_order["2"][0]["sHash"] == hashlib.md5(content[100:200]).hexdigest()
    assert [r["nServerNo"] for r in by_order["1"][1]] == ["21", "22"]


def test_all_servers_and_identical_pieces(server, roots, tmp_path):
    path = tmp_path / "zeros"
    path.write_bytes(bytes(500))  # five identical data pieces share one file
    out = publish(str(path), control(server), specs(roots), placement="all", piece_size=100,
                  corrupt=["1:1"])
    data = [p for p in out["pieces"] if p["order"]]
    assert len({p["name"] for p in data}) == 1
    # every piece on every server, the listing starting one server later each time
    assert [p["servers"] for p in out["pieces"] if p["order"] in (1, 2)] == [
        [21, 22, 23], [22, 23, 21]]
    # the corrupt copy is not overwritten by its identical twins
    assert on_disk(roots, data[0]["name"]) == {21: b"\xff" * 100, 22: bytes(100), 23: bytes(100)}


def run_cli(*args):
    return subprocess.run([sys.executable, PUBLISH] + list(args), capture_output=True,
                          text=True, timeout=60)


def test_command_line(server, roots, tmp_path):
    path = data_file(tmp_path, 1000)
    done = run_cli("--control", control(server), "--server", specs(roots)[0],
                   "--name", "other name.bin", "--file-no", "77", "--piece-size", "100", path)
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    assert len(lines) == 1
    out = json.loads(lines[0])
    assert (out["nFileNo"], out["chunks"], out["raids"]) == (77, 2, 5)
    fields, _ = description(server, 77)
    assert fields["nName"] == "other name.bin"


@pytest.mark.parametrize("args, status, text", [
    (["--omit", "3:0"], 2, "no piece 3:0"),
    (["--corrupt", "1:6"], 2, "no piece 1:6"),
    (["--omit", "x"], 2, "CHUNK:ORDER"),
    (["--dead", "99"], 2, "no listed server"),
    (["--placement", "copies=4"], 2, "copies=4"),
    (["--placement", "spread"], 2, "placement"),
    (["--control", "http://127.0.0.1:1"], 1, "seeding failed"),
])
def test_refusals(server, roots, tmp_path, args, status, text):
    path = data_file(tmp_path, 1000)
    base = ["--control", control(server), "--piece-size", "100"]
    for spec in specs(roots):
        base += ["--server", spec]
    done = run_cli(*(base + args + [path]))
    assert (done.returncode, done.stdout) == (status, "")
    assert text in done.stderr


def test_a_file_larger_than_its_memory_use(server, roots, tmp_path):
    """The file streams through: peak memory stays well under the file's size."""
    size = 64 * 1024 * 1024
    path = tmp_path / "big"
    with open(path, "wb") as f:
        for _ in range(64):
            f.write(os.urandom(1024 * 1024))
    done = run_cli("--control", control(server), "--server", specs(roots)[0],
                   "--piece-size", "262144", str(path))
    assert done.returncode == 0, done.stderr
    out = json.loads(done.stdout)
    assert out["nSize"] == size and out["chunks"] == 52
    # peak resident size of the children waited for so far, in KiB
    assert resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss < 48 * 1024


def test_refuses_an_empty_file_and_a_missing_root(server, roots, tmp_path):
    empty = tmp_path / "empty"
    empty.write_bytes(b"")
    with pytest.raises(ValueError, match="empty"):
        publish(str(empty), control(server), specs(roots))
    with pytest.raises(ValueError, match="no such server root"):
        publish(data_file(tmp_path, 10), control(server), [specs(roots)[0].replace("s1", "nope")])


@pytest.mark.parametrize("size, hashed", [
    (1048576, lambda b: b),                                  # the whole file
    (1056000, lambda b: b[:1054720]),                        # the first 103 blocks
    (1060000, lambda b: b[:1054720] + b[1049760:]),          # and the last block
])
def test_partial_hash(tmp_path, size, hashed):
    data = os.urandom(size)
    path = tmp_path / "f"
    path.write_bytes(data)
    assert partial_md5(str(path)) == hashlib.md5(hashed(data)).hexdigest()
