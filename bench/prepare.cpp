// vesk_bench_prepare: the upload's preparation alone, with no network: every chunk of a file cut into its data
// pieces and checksum piece, each piece hashed and written to the working folder, and the chunk hash, built
// by the upload's data maker pool (CChunkMaker, as many builders as an upload uses) and taken in chunk order.
// bench/run starts it beside md5sum of the same file:
//
//   vesk_bench_prepare PATH WORK_FOLDER CHUNKS RAIDS
//
// CHUNKS and RAIDS are the geometry the control server hands out for the file. A chunk's piece files are
// released as soon as the chunk is taken (as the workers do once its pieces are stored), so the pool runs
// as far ahead as an upload lets it with its queue empty. The full hash, one pass on a thread of its own
// during an upload, is not part of it. Prints one JSON line
// {"ok":..,"seconds":..,"cpu_seconds":..,"piece_size":..,"builders":..}.
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "transfer/job_inbox.h"
#include "upload/chunk_maker.h"
#include "upload/upload.h"
#include "upload/upload_data.h"

namespace {

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: vesk_bench_prepare PATH WORK_FOLDER CHUNKS RAIDS\n");
    return 2;
  }
  const std::string path = argv[1], work = argv[2];
  const int32_t chunks = std::atoi(argv[3]), raids = std::atoi(argv[4]);
  struct stat info {};
  if (stat(path.c_str(), &info) != 0 || chunks < 1 || raids < 1) {
    std::fprintf(stderr, "vesk_bench_prepare: no file %s or a wrong geometry\n", path.c_str());
    return 2;
  }
  CUpload job;
  job.SetWorkFolder(work);
  if (!job.SetGeometry(static_cast<uint64_t>(info.st_size), chunks, raids, path)) {
    std::printf("{\"ok\":false,\"why\":\"geometry\"}\n");
    return 1;
  }
  // As an upload sizes its pool.
  const int builders = std::thread::hardware_concurrency() >= 4 ? CUpload::kMaxBuilders : 1;
  const double cpuStart = CpuSeconds();
  const auto start = std::chrono::steady_clock::now();
  bool ok = true;
  {
    JobSignal signal;
    CChunkMaker maker(
        chunks, builders,
        [&job, &work](int32_t k, ChunkRecord& chunk, std::string& error) {
          return job.BuildChunkPieces(k, chunk, work, error);
        },
        signal);
    for (int32_t k = 0; ok && k < chunks; ++k) {
      BuiltChunk built;
      ok = maker.Take(k, [] { return CUpload::kChunksAhead; }, [] { return false; }, built) && built.ok &&
           !built.chunk.hash.empty();
      for (const PieceRecord& piece : built.chunk.pieces)
        job.PieceFiles().Release(work + "/" + PieceName(piece.hash, piece.size, piece.isChecksum));
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("{\"ok\":%s,\"seconds\":%.6f,\"cpu_seconds\":%.6f,\"piece_size\":%llu,\"builders\":%d}\n",
              ok ? "true" : "false", seconds, CpuSeconds() - cpuStart,
              static_cast<unsigned long long>(job.PieceSize()), builders);
  return ok ? 0 : 1;
}
