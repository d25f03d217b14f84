"""Chunk and piece geometry handed out with an upload registration.

The uploader cuts a file of `size` bytes, given `chunks` chunks of `raids`
data pieces each, into pieces of
    piece = ceil(size / (chunks * raids))
bytes, with the division done in double precision (the file size as an
unsigned 64-bit value, the count of data pieces as an unsigned 32-bit
product).  Chunk k covers file bytes [k * raids * piece,
(k + 1) * raids * piece).  Every data piece must hold at least one byte, the
last chunk's included, or the uploader fails on a piece that reads nothing;
so a registration may only hand out a (chunks, raids) for which the piece
starting last still starts inside the file.
"""

import math

# Data pieces per chunk: the download side knows only full chunks of five
# data pieces and chunks of a single data piece.
FULL_RAID = 5
SINGLE_RAID = 1

# The count of all pieces, chunks * (raids + 1), is kept as a signed 32-bit
# count by the uploader.
MAX_TOTAL_PIECES = 2**31 - 1

DEFAULT_PIECE_SIZE = 4 * 1024 * 1024


def uploader_piece_size(size, chunks, raids):
    """The piece size exactly as the uploader computes it."""
    product = (chunks * raids) & 0xFFFFFFFF
    if product == 0:
        return 0
    return int(math.ceil(float(size) / float(product)))


def geometry_fits(size, chunks, raids):
    """True when every data piece of the cut file holds at least one byte
    and the pieces cover the whole file."""
    if size <= 0 or chunks < 1 or raids < 1:
        return False
    if chunks * (raids + 1) > MAX_TOTAL_PIECES:
        return False
    piece = uploader_piece_size(size, chunks, raids)
    count = chunks * raids
    return piece >= 1 and piece * count >= size and piece * (count - 1) < size


def _chunks_for(size, raids, target):
    """Largest chunk count not above the one aiming at target-sized pieces
    that fits, or 0 when none does."""
    limit = MAX_TOTAL_PIECES // (raids + 1)
    chunks = min(limit, max(1, -(-size // (raids * target))))
    while chunks >= 1:
        if geometry_fits(size, chunks, raids):
            return chunks
        piece = uploader_piece_size(size, chunks, raids)
        # With this piece size only ceil(size / piece) data pieces in all
        # can fit.
        pieces = -(-size // piece)
        if pieces % raids == 0 and pieces // raids < chunks:
            if geometry_fits(size, pieces // raids, raids):
                return pieces // raids
        # Otherwise go on with the largest chunk count giving larger pieces.
        chunks = min(chunks - 1, -(-size // (piece * raids)) - 1)
    return 0


def choose_geometry(size, target=DEFAULT_PIECE_SIZE):
    """(chunks, raids, piece size) for a file of size bytes, aiming at data
    pieces of target bytes.  raids is 5 where some chunk count fits, else 1.  An empty file gets
    (1, 1, 0): there is nothing to cut, and the uploader reports that."""
    if target < 1:
        raise ValueError("piece size must be at least 1")
    if size <= 0:
        return 1, SINGLE_RAID, 0
    for raids in (FULL_RAID, SINGLE_RAID):
        chunks = _chunks_for(size, raids, target)
        if chunks:
            return chunks, raids, uploader_piece_size(size, chunks, raids)
    # Not reached: one chunk of one piece always fits a non-empty file.
    return 1, SINGLE_RAID, size


def piece_sizes(size, chunks, raids):
    """Sizes of the data pieces of every chunk, as the uploader cuts them
    (a list of lists; pieces past the end of the file have size 0)."""
    piece = uploader_piece_size(size, chunks, raids)
    out = []
    for k in range(chunks):
        row = []
        for j in range(raids):
            start = (k * raids + j) * piece
            row.append(max(0, min(piece, size - start)))
        out.append(row)
    return out
