/*
 * Builder threads claim chunk numbers in rising order below a limit, build with the mutex
 * released, and leave each result in a map keyed by number. Take raises that limit and waits on
 * the job's signal until its own chunk is there, so builds may finish in any order.
 */
#include "upload/chunk_maker.h"

#include <algorithm>
#include <system_error>
#include <utility>

CChunkMaker::CChunkMaker(int32_t chunkCount, int builders, Build build, JobSignal& signal)
    : m_nChunkCount(chunkCount), m_build(std::move(build)), m_signal(signal) {
  for (int b = 0; b < builders; ++b) {
    try {
      m_threads.emplace_back([this] { Run(); });
    } catch (const std::system_error&) {
      break;  // fewer builders; with none, Take builds on its own thread
    }
  }
}

CChunkMaker::~CChunkMaker() {
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    m_bQuit = true;
  }
  m_cv.notify_all();
  for (std::thread& thread : m_threads) thread.join();
}

void CChunkMaker::Run() {
  for (;;) {
    int32_t k = 0;
    {
      std::unique_lock<std::mutex> lock(m_mutex);
      m_cv.wait(lock, [this] { return m_bQuit || m_nNext < m_nLimit; });
      if (m_bQuit) return;
      k = m_nNext++;
    }
    BuiltChunk built;
    built.chunk.isLast = k == m_nChunkCount - 1;
    built.ok = m_build(k, built.chunk, built.error);
    {
      std::lock_guard<std::mutex> guard(m_mutex);
      // A failed build is stored too: Take then returns true with ok false and the reason in
      // error.
      m_built[k] = std::move(built);
    }
    m_signal.Wake();
  }
}

void CChunkMaker::Allow(int32_t limit) {
  {
    std::lock_guard<std::mutex> guard(m_mutex);
    // The limit only grows: a smaller ahead() does not take back chunks already allowed.
    if (limit <= m_nLimit) return;
    m_nLimit = limit;
  }
  m_cv.notify_all();
}

bool CChunkMaker::Take(int32_t k, const std::function<int32_t()>& ahead, const std::function<bool()>& stopped,
                       BuiltChunk& out) {
  if (m_threads.empty()) {
    if (stopped()) return false;
    out = BuiltChunk();
    out.chunk.isLast = k == m_nChunkCount - 1;
    out.ok = m_build(k, out.chunk, out.error);
    return true;
  }
  bool taken = false;
  // With k = 4, ahead() = 2 and 10 chunks the limit becomes min(10, 4 + 1 + 2) = 7, so builders
  // may go as far as chunk 6.
  m_signal.Wait([&] {
    if (stopped()) return true;
    // Chunk k itself is always allowed, however full the queue is: the caller is waiting for it.
    Allow(std::min(m_nChunkCount, k + 1 + std::max<int32_t>(0, ahead())));
    std::lock_guard<std::mutex> guard(m_mutex);
    auto it = m_built.find(k);
    if (it == m_built.end()) return false;
    out = std::move(it->second);
    m_built.erase(it);
    taken = true;
    return true;
  });
  return taken;
}
