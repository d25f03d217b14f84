import pytest

from corvane_geometry import choose_geometry, geometry_fits, uploader_piece_size

MIB = 1024 * 1024


def cut(size, chunks, raids):
    """Cut a file the way the uploader reads it: chunk k from k * R * P, R
    reads of up to P bytes each.  Returns the data piece sizes per chunk and
    fails where the uploader would fail."""
    piece = uploader_piece_size(size, chunks, raids)
    assert piece > 0
    out = []
    for k in range(chunks):
        pos = k * raids * piece
        row = []
        for j in range(raids):
            n = max(0, min(piece, size - pos))
            pos += n
            assert n > 0, "data piece %d of chunk %d reads nothing" % (j, k)
            if k < chunks - 1:
                assert n == piece, "short read in chunk %d" % k
            row.append(n)
        out.append(row)
    return out


@pytest.mark.parametrize("size, target, expected", [
    (0, 4 * MIB, (1, 1, 0)),          # nothing to cut
    (1, 4 * MIB, (1, 1, 1)),
    (4, 4 * MIB, (1, 1, 4)),          # too small for five pieces
    (5, 4 * MIB, (1, 5, 1)),
    (6, 4 * MIB, (1, 1, 6)),          # 2,2,2,0,0 would not fit
    (16, 4 * MIB, (1, 1, 16)),        # 4,4,4,4,0 would not fit
    (17, 4 * MIB, (1, 5, 4)),
    (5 * 4 * MIB, 4 * MIB, (1, 5, 4 * MIB)),           # exact multiple
    (2 * 5 * 4 * MIB, 4 * MIB, (2, 5, 4 * MIB)),
    (5 * 4 * MIB + 1, 4 * MIB, (2, 5, 2 * MIB + 1)),
    (10 * 1024 * MIB, 4 * MIB, (512, 5, 4 * MIB)),     # large file
    (28, 4, (2, 5, 3)),                                # small target size
    (37, 4, (2, 5, 4)),
])
def test_choose_geometry(size, target, expected):
    assert choose_geometry(size, target) == expected
    if size:
        chunks, raids, _ = expected
        assert sum(map(sum, cut(size, chunks, raids))) == size


def test_every_size_cuts_cleanly():
    for target in (1, 3, 7, 64):
        for size in range(1, 700):
            chunks, raids, piece = choose_geometry(size, target)
            assert raids in (1, 5)
            assert piece == uploader_piece_size(size, chunks, raids)
            assert sum(map(sum, cut(size, chunks, raids))) == size
            if size >= 17:
                assert raids == 5


def test_pieces_do_not_exceed_a_real_target():
    target = 4096
    for size in range(5 * target + 1, 10**7, 49999):
        chunks, raids, piece = choose_geometry(size, target)
        assert (raids, piece <= target) == (5, True)
        assert sum(map(sum, cut(size, chunks, raids))) == size


def test_examples_that_do_not_fit():
    # S = 10, N = 2, R = 3: the last chunk's third piece reads nothing.
    assert uploader_piece_size(10, 2, 3) == 2
    assert not geometry_fits(10, 2, 3)
    assert geometry_fits(10, 1, 3)
    assert not geometry_fits(0, 1, 1)


def test_piece_size_uses_double_precision():
    # 2**53 + 1 is not a double; the uploader sees 2**53.
    assert uploader_piece_size(2**53 + 1, 1, 1) == 2**53
    size = 2**53 + 12345
    chunks, raids, piece = choose_geometry(size)
    assert geometry_fits(size, chunks, raids)
    assert piece * chunks * raids >= size
