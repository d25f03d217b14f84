// The spare server of an upload piece where the registration's servers are too few for a spare of their
// own: the second run of a piece whose server failed carries it to another server rather than failing the
// upload.
#pragma once

#include <cstdint>

// Index of the spare server of a piece whose primary server is primary, in a chunk whose first piece went
// to chunkFirst and which has chunkPieces pieces, among serverCount servers handed out round robin; -1 when
// there is no other server. A server that holds no piece of the chunk is taken when there is one, so that
// the chunk still loses at most one piece with any one server; otherwise the server after the primary.
int32_t SpareServerIndex(int32_t primary, int32_t chunkFirst, int32_t chunkPieces, int32_t serverCount);
