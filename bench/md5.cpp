// MD5 throughput: CMD5::GetString on a 1 GiB file against md5sum on the same file (both from the page
// cache, in one run, reported as a ratio), and CMD5::GetBufferString on 4 MiB buffers.
//
//   vesk_bench_md5                      1 GiB test file in the system temp folder
//   VESK_BENCH_MD5_MIB=256 vesk_bench_md5   a smaller file
#include "platform/md5.h"
#include "platform/md5_pair.h"

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

constexpr size_t kMiB = 1024 * 1024;

std::vector<char> PseudoRandomBytes(size_t size, uint32_t seed) {
  std::vector<char> bytes(size);
  uint64_t state = seed;
  for (size_t i = 0; i + 8 <= size; i += 8) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    for (int b = 0; b < 8; ++b) bytes[i + b] = static_cast<char>(state >> (8 * b));
  }
  return bytes;
}

// The test file, made once and removed at exit.
class TestFile {
 public:
  explicit TestFile(size_t mebibytes) {
    m_strFolder =
        (std::filesystem::temp_directory_path() / ("vesk-bench-md5-" + std::to_string(getpid()))).string();
    std::filesystem::create_directories(m_strFolder);
    m_strPath = m_strFolder + "/data.bin";
    const std::vector<char> block = PseudoRandomBytes(4 * kMiB, 12345);
    const int fd = open(m_strPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const size_t size = mebibytes * kMiB;
    for (size_t written = 0; fd >= 0 && written < size; written += block.size()) {
      // Each 4 MiB block differs a little so the file is not periodic; the last one may be shorter.
      std::vector<char> copy = block;
      std::memcpy(copy.data(), &written, sizeof written);
      const size_t length = std::min(copy.size(), size - written);
      if (write(fd, copy.data(), length) != static_cast<ssize_t>(length)) break;
      m_nSize += length;
    }
    if (fd >= 0) close(fd);
    Warm();
  }
  ~TestFile() {
    std::error_code ignored;
    std::filesystem::remove_all(m_strFolder, ignored);
  }
  // Reads the file once so both hashers read it from the page cache.
  void Warm() const {
    const int fd = open(m_strPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    std::vector<char> buffer(4 * kMiB);
    while (read(fd, buffer.data(), buffer.size()) > 0) {
    }
    close(fd);
  }
  const std::string& Path() const { return m_strPath; }
  uint64_t Size() const { return m_nSize; }

 private:
  std::string m_strFolder;
  std::string m_strPath;
  uint64_t m_nSize = 0;
};

// Runs md5sum on path; its digest, or "" on failure.
std::string RunMd5sum(const std::string& path) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return std::string();
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    execlp("md5sum", "md5sum", "--", path.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  std::string output;
  char buffer[256];
  ssize_t got;
  while ((got = read(fds[0], buffer, sizeof buffer)) > 0) output.append(buffer, static_cast<size_t>(got));
  close(fds[0]);
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return std::string();
  }
  return output.substr(0, output.find(' '));
}

double Seconds(std::chrono::steady_clock::duration duration) {
  return std::chrono::duration<double>(duration).count();
}

void BM_GetStringAgainstMd5sum(benchmark::State& state) {
  const char* setting = std::getenv("VESK_BENCH_MD5_MIB");
  const size_t mebibytes =
      setting != nullptr && std::atoi(setting) > 0 ? static_cast<size_t>(std::atoi(setting)) : 1024;
  static TestFile file(mebibytes);
  if (file.Size() != mebibytes * kMiB) {
    state.SkipWithError("could not write the test file");
    return;
  }
  double oursTotal = 0;
  double theirsTotal = 0;
  for (auto _ : state) {
    int error = 0;
    auto start = std::chrono::steady_clock::now();
    const std::string ours = CMD5::GetString(nullptr, file.Path(), true, error);
    const double oursSeconds = Seconds(std::chrono::steady_clock::now() - start);

    start = std::chrono::steady_clock::now();
    const std::string theirs = RunMd5sum(file.Path());
    const double theirsSeconds = Seconds(std::chrono::steady_clock::now() - start);

    if (ours.empty() || ours != theirs) {
      state.SkipWithError(("digests differ: " + ours + " / " + theirs).c_str());
      return;
    }
    oursTotal += oursSeconds;
    theirsTotal += theirsSeconds;
    state.SetIterationTime(oursSeconds);
  }
  const double bytes = static_cast<double>(file.Size()) * static_cast<double>(state.iterations());
  state.counters["vesk_MBps"] = bytes / oursTotal / 1e6;
  state.counters["md5sum_MBps"] = bytes / theirsTotal / 1e6;
  state.counters["ratio"] = theirsTotal / oursTotal;  // throughput of GetString over that of md5sum
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_GetStringAgainstMd5sum)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_GetBufferString(benchmark::State& state) {
  const std::vector<char> buffer = PseudoRandomBytes(4 * kMiB, 99);
  for (auto _ : state) {
    std::string digest = CMD5::GetBufferString(buffer.data(), buffer.size());
    benchmark::DoNotOptimize(digest);
  }
  const double bytes = static_cast<double>(buffer.size()) * static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.counters["MBps"] = benchmark::Counter(bytes / 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_GetBufferString)->Unit(benchmark::kMillisecond);

// A piece's and its chunk's hash over the same 4 MiB, as the upload's data maker takes them: two single
// sums fed slice by slice, against the pair that advances both in one pass.
void BM_PieceAndChunkSums(benchmark::State& state) {
  const bool pair = state.range(0) == 1;
  const std::vector<char> bytes = PseudoRandomBytes(4 * kMiB, 9);
  constexpr size_t kSlice = 64 * 1024;
  for (auto _ : state) {
    std::string piece;
    if (pair) {
      vesk::platform::CMD5Pair sums;
      for (size_t offset = 0; offset < bytes.size(); offset += kSlice) sums.Feed(bytes.data() + offset, kSlice);
      piece = sums.TakeFirst();
      benchmark::DoNotOptimize(sums.TakeSecond());
    } else {
      CMD5Context pieceSum, chunkSum;
      for (size_t offset = 0; offset < bytes.size(); offset += kSlice) {
        CMD5::MD5Update(chunkSum, bytes.data() + offset, kSlice);
        CMD5::MD5Update(pieceSum, bytes.data() + offset, kSlice);
      }
      piece = CMD5::MD5Final(pieceSum);
      benchmark::DoNotOptimize(CMD5::MD5Final(chunkSum));
    }
    benchmark::DoNotOptimize(piece);
  }
  state.counters["MBps"] = benchmark::Counter(static_cast<double>(bytes.size()) * static_cast<double>(state.iterations()) / 1e6,
                                               benchmark::Counter::kIsRate);
  state.SetLabel(pair ? "pair, one pass" : "two single sums");
}
BENCHMARK(BM_PieceAndChunkSums)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
