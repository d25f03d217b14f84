// A stored piece is never damaged by a later upload: pieces are named by their content, so two files with
// the same bytes share their stored pieces, and an upload of the same bytes under another name that fails
// or is paused halfway must leave the first file whole. Pieces of 8 MiB, so that a piece cut short while it
// is being written stays cut short (smaller ones are written whole before a failure lands).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include "platform/clock.h"
#include "upload/upload_data.h"
#include "upload_support.h"
#include "vesk/vesk.h"

namespace vesk::test {
namespace {

constexpr int64_t kBigPiece = 8 << 20;
// One chunk: five data pieces of 8 MiB and the checksum piece.
constexpr size_t kFileBytes = 5 * static_cast<size_t>(kBigPiece);

std::vector<std::string> SixServers() { return {"dak", "wem", "zor", "dak", "wem", "zor"}; }

class UploadSafetyTest : public UploadTest {
 protected:
  // Files on the storage servers whose names are not piece names (temporary files left behind).
  std::vector<std::string> LeftoversOnServers() {
    std::vector<std::string> left;
    for (int k = 0; k < m_stack->Count(); ++k) {
      std::error_code error;
      for (const auto& entry : std::filesystem::recursive_directory_iterator(m_stack->ServerRoot(k), error)) {
        const std::string name = entry.path().filename().string();
        if (entry.is_regular_file() && !IsPieceFileName(name)) left.push_back(entry.path().string());
      }
    }
    return left;
  }
};

// The same bytes under another name, failing: the third data piece (on server 2) fails on its spare (server
// 3) as well, so its failure fails the upload while the other pieces are being stored onto the names the
// first file uses.
struct FailureCase {
  const char* what;
  bool serverDown;                      // servers 2 and 3 are down
  std::vector<std::string> failing;     // else servers 2 and 3 run with these faults
  std::vector<std::string> others;      // faults of the other servers
  const char* code;                     // the failure's error report
};

TEST_F(UploadSafetyTest, FailedUploadOfTheSameBytesLeavesTheFirstFileWhole) {
  const std::vector<FailureCase> cases = {
      {"server down", true, {}, {}, "F1"},
      // Four quick stores that never check out on servers 2 and 3, while each of the others takes seconds: the
      // failure surely lands halfway through their stores.
      {"wrong size on a server and its spare, the others slow", false, {"--size-reply", "1"},
       {"--stor-rate", "2000000"}, "F3"},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(StartStack(SixServers(), {}, "", kBigPiece));
    const std::string bytes = RandomBytes(kFileBytes, 41);
    const std::string hash = Md5Hex(bytes);
    const int64_t first = Upload("first.bin", SourceFile("first.bin", bytes), bytes.size());
    ASSERT_GT(first, 0) << UploadLog();
    ASSERT_EQ(Md5Hex(DownloadBack(first, "first.bin")), hash);

    // Server 2 and server 3, the spare of server 2's pieces, alike: the piece finds no server to take it.
    for (int k = 0; k < 6; ++k) {
      const bool failing = k == 2 || k == 3;
      if (failing && c.serverDown) m_stack->StopServer(k);
      const std::vector<std::string>& faults = failing ? c.failing : c.others;
      if (!(failing && c.serverDown) && !faults.empty()) {
        ASSERT_TRUE(m_stack->RestartServer(k, faults));
      }
    }
    EXPECT_EQ(Upload("copy.bin", SourceFile("copy.bin", bytes), bytes.size()), 0);
    EXPECT_EQ(Vesk_GetState(), 6);
    EXPECT_TRUE(Contains(ErrorCodes(), c.code)) << ::testing::PrintToString(ErrorCodes());
    // Server 3 as the others: only server 2 differs from now on.
    ASSERT_TRUE(m_stack->RestartServer(3, c.others));

    // With server 2 as it is, the first file is rebuilt from its checksum piece where needed; with every
    // server as it was, it is read as it was stored.
    EXPECT_EQ(Md5Hex(DownloadBack(first, "first.bin")), hash);
    for (int k = 0; k < 6; ++k) {
      if (k == 2 || !c.others.empty()) {
        ASSERT_TRUE(m_stack->RestartServer(k, {}));
      }
    }
    EXPECT_EQ(Md5Hex(DownloadBack(first, "first.bin")), hash);
    // The workers that gave up deleted what they had stored, as far as they could: a store cut while the
    // server had not yet opened its file can leave that one temporary file behind (the delete came first),
    // never a piece name.
    const std::vector<std::string> left = LeftoversOnServers();
    EXPECT_LE(left.size(), 1u) << ::testing::PrintToString(left);
    for (const std::string& path : left) EXPECT_NE(path.find(".part"), std::string::npos) << path;
    Vesk_Close();
    m_stack.reset();
  }
}

TEST_F(UploadSafetyTest, PausedUploadOfTheSameBytesLeavesTheFirstFileWholeDuringAndAfter) {
  ASSERT_TRUE(StartStack(SixServers(), {}, "", kBigPiece));
  const std::string bytes = RandomBytes(kFileBytes, 43);
  const std::string hash = Md5Hex(bytes);
  const std::string path = SourceFile("first.bin", bytes);
  const int64_t first = Upload("first.bin", path, bytes.size());
  ASSERT_GT(first, 0) << UploadLog();
  // From now on every store takes about four seconds, so the pause finds all six pieces halfway.
  for (int k = 0; k < 6; ++k) ASSERT_TRUE(m_stack->RestartServer(k, {"--stor-rate", "2000000"}));

  const std::string copy = SourceFile("copy.bin", bytes);
  std::atomic<int64_t> result{-1};
  std::thread call([&] { result = Upload("copy.bin", copy, bytes.size()); });
  // The first job (state 5) stays current until the call has made the new one (state 1).
  ASSERT_TRUE(WaitUntil([] { return Vesk_GetState() == 1 && Vesk_GetUploadSize() > kBigPiece; }));
  Vesk_SetStop();  // pauses, as the host's Ctrl-C does
  call.join();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(Vesk_GetState(), 4);
  const int64_t sentAtPause = Vesk_GetUploadSize();

  // During the pause: the first file is whole, and the paused upload sends nothing more.
  const size_t storesAtPause = StoreCount();
  EXPECT_EQ(Md5Hex(DownloadBack(first, "first.bin")), hash);
  platform::SleepMilliseconds(300);
  EXPECT_EQ(Vesk_GetUploadSize(), sentAtPause);
  EXPECT_EQ(StoreCount(), storesAtPause);

  // Resumed by the same call, the copy completes; both files read back whole.
  const int64_t second = Upload("copy.bin", copy, bytes.size());
  ASSERT_GT(second, 0) << UploadLog();
  EXPECT_NE(second, first);
  EXPECT_EQ(Md5Hex(DownloadBack(first, "first.bin")), hash);
  EXPECT_EQ(Md5Hex(DownloadBack(second, "copy.bin")), hash);
  EXPECT_EQ(LeftoversOnServers(), std::vector<std::string>{});
}

}  // namespace
}  // namespace vesk::test
