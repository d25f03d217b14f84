// The data maker's pool: builds the chunks of an upload (read, XOR, piece and chunk hashes, piece files)
// several at once on a few threads of its own, and hands them out strictly in chunk order. The caller takes
// chunk 0, 1, 2, ... one after the other and says each time how far ahead the pool may build, so that the
// piece files on disk stay a few chunks ahead of the uploads.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "transfer/job_inbox.h"
#include "upload/upload_data.h"

// One built chunk: whether the build succeeded, the chunk, and the reason of a failure (or of a piece left
// unwritten).
struct BuiltChunk {
  bool ok = false;
  ChunkRecord chunk;
  std::string error;
};

class CChunkMaker {
 public:
  // Builds chunk k into chunk (its isLast already set); false on failure, with the reason in error.
  using Build = std::function<bool(int32_t k, ChunkRecord& chunk, std::string& error)>;

  // builders: threads of the pool (0 builds every chunk on the taking thread). signal is woken when a
  // chunk is ready and is the one Take waits on, so a stop raised on it ends the wait.
  CChunkMaker(int32_t chunkCount, int builders, Build build, JobSignal& signal);
  // Ends the pool: builds in progress run to their end (a stop flag seen by the build function ends them
  // sooner), the threads are joined.
  ~CChunkMaker();
  CChunkMaker(const CChunkMaker&) = delete;
  CChunkMaker& operator=(const CChunkMaker&) = delete;

  // Chunk k, the next one in order: waits until it is built, letting the pool build up to chunk
  // k + ahead() meanwhile (ahead is asked again at every change of the signal). False when stopped() became
  // true first.
  bool Take(int32_t k, const std::function<int32_t()>& ahead, const std::function<bool()>& stopped,
            BuiltChunk& out);

  int Builders() const { return static_cast<int>(m_threads.size()); }

 private:
  void Run();
  void Allow(int32_t limit);

  const int32_t m_nChunkCount;
  const Build m_build;
  JobSignal& m_signal;
  std::mutex m_mutex;
  std::condition_variable m_cv;
  int32_t m_nNext = 0;   // next chunk a builder takes
  int32_t m_nLimit = 0;  // builders take chunks below this
  bool m_bQuit = false;
  std::map<int32_t, BuiltChunk> m_built;  // built, not yet taken
  std::vector<std::thread> m_threads;
};
