// Which queued piece a free worker takes. The pieces of a chunk lie one on each server, and workers end in
// any order, so the queue's first piece is often for a server whose connection is still busy while the
// connection a worker has just parked waits for the next piece of its own server. A free worker takes the
// first of the next few pieces whose server has a parked connection (no connect, no login), else the first
// piece: pieces leave the queue close to their order, and the first one is passed over only while pieces
// near it can use a parked connection.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>

#include "upload/upload_data.h"

// Idle logged-in connections the job keeps for each server.
inline constexpr size_t kParkedPerServer = 1;

// How far into the queue a free worker looks for a piece whose server has a parked connection: the pieces
// of about one chunk.
inline constexpr size_t kParkedLookahead = 6;

// The position in queue of the piece to start next (0 when the queue is empty); hasParked tells whether a
// parked connection to a piece's first server is there.
size_t NextItemPosition(const std::deque<std::unique_ptr<UploadData>>& queue,
                        const std::function<bool(const ServerInfo&)>& hasParked);
