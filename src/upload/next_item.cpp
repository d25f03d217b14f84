/*
 * Looks through the front of the queue in order, so the earliest match wins; null items and items
 * without servers are skipped.
 */
#include "upload/next_item.h"

#include <algorithm>

size_t NextItemPosition(const std::deque<std::unique_ptr<UploadData>>& queue,
                        const std::function<bool(const ServerInfo&)>& hasParked) {
  const size_t window = std::min(queue.size(), kParkedLookahead);
  for (size_t i = 0; i < window; ++i) {
    const UploadData* item = queue[i].get();
    if (item != nullptr && !item->servers.empty() && hasParked(item->servers.front())) return i;
  }
  return 0;
}
