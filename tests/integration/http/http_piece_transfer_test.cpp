// CHttpPieceTransfer against a real HTTP server on loopback (tests/support/http_piece_server.py).

#include "transfer/http_piece_transfer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/server_process.h"
#include "transfer/file_writer.h"
#include "transfer/rate_limiter.h"

namespace {

using vesk::test::ReadFile;
using vesk::test::WriteFile;

// The server's body pattern of /slow and /short.
std::string Pattern(size_t start, size_t length) {
  // The value depends only on the position in the body, so the part from any start can be built
  // alone: positions 0, 1 and 2 give 3, 10 and 17. The pattern repeats after 251 bytes, which does
  // not divide 4,096, so a block stored one block too early or late shows.
  std::string bytes(length, '\0');
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>(((start + i) * 7 + 3) % 251);
  return bytes;
}

// Bytes that differ from the server's pattern, so a stray write shows.
std::string Content(size_t length, unsigned seed) {
  // The same seed and length give the same bytes again, so a test can rebuild a file's content
  // instead of keeping it. A longer run with the same seed begins with the shorter one, so
  // contents that must differ need different seeds.
  std::string bytes(length, '\0');
  uint32_t state = seed;
  for (size_t i = 0; i < length; ++i) {
    // Unsigned arithmetic wraps at 32 bits, which the generator relies on. The top byte is taken
    // because the low bits of such a generator repeat after short cycles.
    state = state * 1103515245u + 12345u;
    bytes[i] = static_cast<char>(state >> 24);
  }
  return bytes;
}

// A loopback port with nobody listening.
int ClosedPort() { return vesk::test::ClosedLoopbackPort(); }

// The size test must come first: with a tail longer than the text, the subtraction would wrap
// around and compare would throw for a position out of range.
bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

// 24 full blocks make 98,304 bytes, so a last block of 1,697 bytes remains and the handling of a
// partial block is always exercised.
constexpr size_t kPieceSize = 100001;  // not a whole number of 4,096-byte blocks

// One server and its files serve the whole suite, while each test gets a folder of its own. Tests
// may therefore reuse names such as "target" without meeting another test's leftovers, but must
// not change the files under s_root.
class HttpPieceTransferTest : public ::testing::Test {
 protected:
  // The order matters: the files lie in the root before the server starts, and the port is known
  // only once it runs. If the root or its files cannot be made, the function returns with s_server
  // still null, which SetUp checks for.
  static void SetUpTestSuite() {
    s_root = vesk::test::MakeTempFolder("vesk-http-root");
    ASSERT_FALSE(s_root.empty());
    s_piece = Content(kPieceSize, 7);
    ASSERT_TRUE(WriteFile(s_root + "/piece", s_piece));
    // One full block and 904 bytes more, for tests that need a body ending soon after its first
    // block.
    ASSERT_TRUE(WriteFile(s_root + "/five_thousand", Content(5000, 8)));
    s_server = new vesk::test::ServerProcess;
    ASSERT_TRUE(s_server->Start({vesk::test::kPython, vesk::test::SourcePath("tests/support/http_piece_server.py"),
                                 "--root", s_root}));
    s_base = "http://127.0.0.1:" + std::to_string(s_server->IntValue("port"));
  }

  static void TearDownTestSuite() {
    // The server object goes before the folder it serves from. Deleting a null pointer does
    // nothing, so this also holds when setup ended early.
    delete s_server;
    s_server = nullptr;
    vesk::test::RemoveTree(s_root);
  }

  void SetUp() override {
    ASSERT_NE(s_server, nullptr);
    m_folder = vesk::test::MakeTempFolder("vesk-http-test");
    ASSERT_FALSE(m_folder.empty());
  }
  void TearDown() override { vesk::test::RemoveTree(m_folder); }

  static std::string Url(const std::string& path) { return s_base + path; }

  static std::string s_root;
  static std::string s_piece;
  static std::string s_base;
  static vesk::test::ServerProcess* s_server;
  std::string m_folder;
};

// Static members that are not inline need these definitions outside the class. The null start
// value of s_server is what lets SetUp notice a setup that ended early.
std::string HttpPieceTransferTest::s_root;
std::string HttpPieceTransferTest::s_piece;
std::string HttpPieceTransferTest::s_base;
vesk::test::ServerProcess* HttpPieceTransferTest::s_server = nullptr;

TEST_F(HttpPieceTransferTest, DownloadToFileCreatesAMissingFile) {
  CHttpPieceTransfer http;
  const std::string path = m_folder + "/new_piece";
  // The offset is where an existing file would be written; a new file starts at its beginning.
  ASSERT_TRUE(http.DownloadToFile(path, Url("/files/piece"), "", "", 4096, 0)) << http.GetErrorText();
  EXPECT_EQ(http.ReceivedTotal(), kPieceSize);
  EXPECT_EQ(http.GetErrorText(), "");
  EXPECT_TRUE(http.IsDone());
  // Had the offset of 4,096 been applied to the new file, the piece would lie behind a gap and the
  // file would be 104,097 bytes long.
  EXPECT_EQ(ReadFile(path), s_piece);
}

TEST_F(HttpPieceTransferTest, DownloadToFileWritesAnExistingFileFromTheOffsetWithoutTruncating) {
  // With offset 50,000 the piece covers bytes 50,000 to 150,000 and the tail starts at 150,001.
  // With 1,000 existing bytes and offset 1,000 the file grows to 101,001. The third case replaces
  // the file exactly.
  struct Case {
    size_t existing;
    uint64_t offset;
  };
  // A file longer than offset plus piece keeps its tail; a shorter one grows, keeping its head.
  for (const Case& c : {Case{300000, 50000}, Case{1000, 1000}, Case{kPieceSize, 0}}) {
    SCOPED_TRACE(std::to_string(c.existing) + " bytes, offset " + std::to_string(c.offset));
    const std::string path = m_folder + "/existing";
    const std::string before = Content(c.existing, 99);
    ASSERT_TRUE(WriteFile(path, before));
    CHttpPieceTransfer http;
    ASSERT_TRUE(http.DownloadToFile(path, Url("/files/piece"), "", "", c.offset, 0)) << http.GetErrorText();
    std::string expected = before;
    // Resize only when the file has to grow; without the condition it would cut the 300,000-byte
    // file down and the expectation would lose the very tail the test is about.
    if (expected.size() < c.offset + kPieceSize) expected.resize(c.offset + kPieceSize, '\0');
    expected.replace(c.offset, kPieceSize, s_piece);
    EXPECT_EQ(ReadFile(path), expected);
  }
}

// The piece lands on bytes 123,456 to 223,456 of 400,000, so the comparison of the whole file
// covers untouched bytes on both sides.
TEST_F(HttpPieceTransferTest, DownloadToSharedWritesAtTheOffsetOnly) {
  const std::string path = m_folder + "/target";
  const std::string before = Content(400000, 5);
  ASSERT_TRUE(WriteFile(path, before));
  CFileWriter writer;
  ASSERT_TRUE(writer.Open(path));
  CHttpPieceTransfer http;
  ASSERT_TRUE(http.DownloadToShared(&writer, Url("/files/piece"), "", "", 123456, 0)) << http.GetErrorText();
  EXPECT_EQ(http.ReceivedTotal(), kPieceSize);
  writer.Close();
  std::string expected = before;
  expected.replace(123456, kPieceSize, s_piece);
  EXPECT_EQ(ReadFile(path), expected);
}

// The slow transfer fills bytes 0 to 40,959 while the other writes from 40,960 on, so their blocks
// can reach the writer in mixed order. The result is right only if each block goes to its own
// transfer's offset and not to a position the two share.
TEST_F(HttpPieceTransferTest, TwoTransfersShareOneWriter) {
  const std::string path = m_folder + "/target";
  CFileWriter writer;
  ASSERT_TRUE(writer.Open(path));
  CHttpPieceTransfer first;
  CHttpPieceTransfer second;
  // Plain bools are enough: each is written by one thread and read only after that thread is
  // joined.
  bool firstOk = false;
  bool secondOk = false;
  std::thread a([&] { firstOk = first.DownloadToShared(&writer, Url("/slow/40960"), "", "", 0, 0); });
  std::thread b([&] { secondOk = second.DownloadToShared(&writer, Url("/files/piece"), "", "", 40960, 0); });
  a.join();
  b.join();
  EXPECT_TRUE(firstOk) << first.GetErrorText();
  EXPECT_TRUE(secondOk) << second.GetErrorText();
  writer.Close();
  EXPECT_EQ(ReadFile(path), Pattern(0, 40960) + s_piece);
}

// A reply that is not 2xx is no piece data: the transfer fails, names the status, and stores nothing.
TEST_F(HttpPieceTransferTest, ReplyOtherThan2xxFailsAndStoresNothing) {
  struct Case {
    std::string path;
    long status;
  };
  // The 302 is expected as a failure under its own number, so a redirect is not followed. The
  // first case asks for a file absent from the root; the others have the server answer with a
  // chosen status.
  const std::vector<Case> cases = {{"/files/missing", 404}, {"/status/404", 404}, {"/status/500", 500},
                                   {"/status/302", 302},    {"/status/403", 403}, {"/empty-status/404", 404},
                                   {"/empty-status/503", 503}};
  const std::string before = Content(20000, 3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string code = std::to_string(c.status);
    {
      // A non-zero offset into an existing file: the whole file must stay the same, both at the
      // offset and before it.
      const std::string path = m_folder + "/existing";
      ASSERT_TRUE(WriteFile(path, before));
      CHttpPieceTransfer http;
      EXPECT_FALSE(http.DownloadToFile(path, Url(c.path), "", "", 100, 0));
      // The local-file transfer appends the step at which it failed, here "HTTP 404:inex:Read" for
      // a 404. The shared-file transfer below gives "HTTP 404" alone, so code that reads these
      // texts has to know which call made them.
      EXPECT_EQ(http.GetErrorText(), "HTTP " + code + ":inex:Read");
      EXPECT_EQ(http.ReceivedTotal(), 0u);
      EXPECT_EQ(ReadFile(path), before);
    }
    {
      const std::string path = m_folder + "/target";
      ASSERT_TRUE(WriteFile(path, before));
      CFileWriter writer;
      // Opening the writer must not truncate either: the final comparison expects all 20,000 bytes
      // still there.
      ASSERT_TRUE(writer.Open(path));
      CHttpPieceTransfer http;
      EXPECT_FALSE(http.DownloadToShared(&writer, Url(c.path), "", "", 0, 0));
      EXPECT_EQ(http.GetErrorText(), "HTTP " + code);
      EXPECT_EQ(http.ReceivedTotal(), 0u);
      writer.Close();
      EXPECT_EQ(ReadFile(path), before);
    }
  }
}

TEST_F(HttpPieceTransferTest, StopDuringTheBodyEndsAfterTheCurrentBlock) {
  // The same number as in the /slow/1048576 URLs below; the two must change together. It makes 256
  // blocks, so a stop after about three leaves most of the body unsent.
  constexpr size_t kSlowSize = 1 << 20;  // about five seconds at the server's pace
  const std::string path = m_folder + "/target";
  for (const bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "DownloadToShared" : "DownloadToFile");
    // The second round needs a new file: bytes left from the first could lie beyond what this
    // round stores and spoil the comparison of the whole file.
    vesk::test::RemoveTree(path);
    CFileWriter writer;
    ASSERT_TRUE(writer.Open(path));
    CHttpPieceTransfer http;
    std::atomic<uint64_t> seenAtStop{0};
    std::thread stopper([&] {
      // The deadline keeps the stopper from looping forever when the transfer fails before three
      // blocks have arrived; join would then never return.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (http.ReceivedTotal() < 3 * 4096 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      http.RequestStop();
      // Read after the stop: whatever lands later can only be the block in hand when the stop came.
      seenAtStop = http.ReceivedTotal();
    });
    const bool ok = shared ? http.DownloadToShared(&writer, Url("/slow/1048576"), "", "", 0, 0)
                           : http.DownloadToFile(path, Url("/slow/1048576"), "", "", 0, 0);
    // The join comes before seenAtStop is read, since the transfer can return before the stopper
    // has stored its value.
    stopper.join();
    writer.Close();
    EXPECT_FALSE(ok);
    // A stop leaves this text alone in both transfers, without the ":inex:" step that other
    // failures of DownloadToFile carry.
    EXPECT_EQ(http.GetErrorText(), "정지");
    const uint64_t received = http.ReceivedTotal();
    // With 12,288 bytes seen at the stop, the final count may be anything from 12,288 to 16,384.
    EXPECT_GE(received, seenAtStop.load());
    EXPECT_LE(received, seenAtStop.load() + 4096);  // at most the block in hand when the stop came
    EXPECT_LT(received, kSlowSize);
    EXPECT_EQ(ReadFile(path), Pattern(0, received));  // exactly what was counted was stored

    // A stop request stays until it is cleared: a transfer started with it ends at once.
    EXPECT_FALSE(http.DownloadToFile(m_folder + "/again", Url("/files/piece"), "", "", 0, 0));
    EXPECT_EQ(http.GetErrorText(), "정지");
    // The record is reused: once the stop is cleared, the next start clears the error text too.
    http.ClearStop();
    EXPECT_TRUE(http.DownloadToFile(m_folder + "/again", Url("/files/piece"), "", "", 0, 0))
        << http.GetErrorText();
    EXPECT_EQ(http.GetErrorText(), "");
    // The count starts again with each transfer; added to the stopped one's bytes it would exceed
    // the piece size.
    EXPECT_EQ(http.ReceivedTotal(), kPieceSize);
    // The next round's transfers should again start with this file missing.
    vesk::test::RemoveTree(m_folder + "/again");
  }
}

// A stop ends a transfer that waits for its next byte at once, not after the receive time-out.
TEST_F(HttpPieceTransferTest, StopEndsAStalledTransferAtOnce) {
  using Clock = std::chrono::steady_clock;
  // The two paths stall at different steps: the time-out test below sees /stall fail at Read and
  // /silent at SendRequest. A stop has to break both waits.
  for (const char* path : {"/stall", "/silent"}) {
    for (const bool shared : {false, true}) {
      SCOPED_TRACE(std::string(path) + (shared ? ", DownloadToShared" : ", DownloadToFile"));
      CFileWriter writer;
      ASSERT_TRUE(writer.Open(m_folder + "/target"));
      CHttpPieceTransfer http;
      http.SetReceiveTimeoutMs(5000);  // what ends it when the stop does not
      std::atomic<Clock::rep> stoppedAt{0};
      std::thread stopper([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        // The time is taken before the request, so the measured delay includes the stop call
        // itself. It is kept as a tick count to fit in an atomic.
        stoppedAt = Clock::now().time_since_epoch().count();
        http.RequestStop();
      });
      const bool ok = shared ? http.DownloadToShared(&writer, Url(path), "", "", 0, 0)
                             : http.DownloadToFile(m_folder + "/piece", Url(path), "", "", 0, 0);
      // Taken before the join, so that waiting for the stopper thread does not count as delay.
      const Clock::time_point ended = Clock::now();
      stopper.join();
      EXPECT_FALSE(ok);
      EXPECT_EQ(http.GetErrorText(), "정지");
      EXPECT_EQ(http.ReceivedTotal(), 0u);
      const auto late = ended - Clock::time_point(Clock::duration(stoppedAt.load()));
      // If only the 5,000 ms time-out ended the transfer, the delay after a stop at 300 ms would
      // be about 4,700 ms, far over this bound.
      EXPECT_LT(late, std::chrono::milliseconds(250));
    }
  }
}

// Every block of the body passes the job's bandwidth limit, for both transfers; a stop ends a wait for the
// limit at once (at 1,000 bytes per second the first 4,096-byte block alone would wait some four seconds).
TEST_F(HttpPieceTransferTest, BandwidthLimitPacesEveryBlockAndAStopEndsItsWait) {
  for (const bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "DownloadToShared" : "DownloadToFile");
    const std::string path = m_folder + (shared ? "/shared" : "/local");
    CFileWriter writer;
    ASSERT_TRUE(writer.Open(path));
    // At this rate the piece needs about 0.1 ms, so the limiter only counts here. It is handed
    // over by pointer and has to outlive the transfers that use it.
    CRateLimiter fast(1'000'000'000);
    CHttpPieceTransfer http;
    http.SetRateLimiter(&fast);
    ASSERT_TRUE(shared ? http.DownloadToShared(&writer, Url("/files/piece"), "", "", 0, 0)
                       : http.DownloadToFile(path + ".piece", Url("/files/piece"), "", "", 0, 0))
        << http.GetErrorText();
    EXPECT_EQ(http.ReceivedTotal(), kPieceSize);
    // Equality shows that the blocks, the short last one included, pass the limiter exactly once.
    EXPECT_EQ(fast.BytesPassed(), static_cast<int64_t>(kPieceSize));

    CRateLimiter slow(1000);
    // The same transfer object takes a new limiter between transfers; the next download is paced
    // by this one.
    http.SetRateLimiter(&slow);
    std::thread stopper([&http] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      http.RequestStop();
    });
    const bool ok = shared ? http.DownloadToShared(&writer, Url("/files/five_thousand"), "", "", 0, 0)
                           : http.DownloadToFile(path + ".slow", Url("/files/five_thousand"), "", "", 0, 0);
    stopper.join();
    EXPECT_FALSE(ok);
    EXPECT_EQ(http.GetErrorText(), "정지");
    // How much was counted before the wait is left open; the test only requires that the
    // 5,000-byte body did not finish.
    EXPECT_LT(http.ReceivedTotal(), 5000u);
  }
}

// With a size limit, a body longer than the piece fails the transfer and nothing lands beyond the piece: the
// bytes after it in the target file stay as they were.
TEST_F(HttpPieceTransferTest, BodyLongerThanThePieceFailsAndStoresNothingBeyondIt) {
  // A limit of 0 means no limit, so the served size then stands for the piece size.
  struct Case {
    std::string file;
    size_t served;
    uint64_t limit;
    bool ok;
  };
  // The limits fall inside the first block, one byte before the end of the body, exactly on its
  // end, and nowhere. The second and third cases together catch an off-by-one at the limit.
  const std::vector<Case> cases = {{"five_thousand", 5000, 1000, false},
                                   {"piece", kPieceSize, kPieceSize - 1, false},
                                   {"piece", kPieceSize, kPieceSize, true},
                                   {"five_thousand", 5000, 0, true}};
  const std::string after = Content(3000, 11);
  for (const Case& c : cases) {
    for (const bool shared : {false, true}) {
      SCOPED_TRACE(c.file + " limited to " + std::to_string(c.limit) +
                   (shared ? ", DownloadToShared" : ", DownloadToFile"));
      const std::string served = ReadFile(s_root + "/" + c.file);
      ASSERT_EQ(served.size(), c.served);
      const uint64_t piece = c.limit != 0 ? c.limit : c.served;
      const std::string path = m_folder + "/target";
      // For the first case the target holds 1,000 + 3,000 bytes. An unchecked 5,000-byte body
      // would overwrite the whole tail and lengthen the file, so both the size and the tail would
      // show it.
      const std::string before = Content(piece, 12) + after;
      ASSERT_TRUE(WriteFile(path, before));
      CHttpPieceTransfer http;
      http.SetSizeLimit(c.limit);
      bool ok = false;
      if (shared) {
        // The writer's scope ends before the target is read back below.
        CFileWriter writer;
        ASSERT_TRUE(writer.Open(path));
        ok = http.DownloadToShared(&writer, Url("/files/" + c.file), "", "", 0, 0);
      } else {
        ok = http.DownloadToFile(path, Url("/files/" + c.file), "", "", 0, 0);
      }
      EXPECT_EQ(ok, c.ok) << http.GetErrorText();
      EXPECT_EQ(http.GetErrorText(), c.ok ? "" : "HTTP body longer than the piece");
      const uint64_t received = http.ReceivedTotal();
      EXPECT_LE(received, piece);
      const std::string target = ReadFile(path);
      // This has to be an ASSERT: substr throws when its start lies beyond the end of the string.
      ASSERT_EQ(target.size(), before.size());
      EXPECT_EQ(target.substr(piece), after);
      // Up to the received count the target holds served bytes, and from there to the piece's end
      // the old ones. This ties the count to what was stored without fixing how much a failing
      // transfer writes first.
      EXPECT_EQ(target.substr(0, received), served.substr(0, received));
      EXPECT_EQ(target.substr(received, piece - received), before.substr(received, piece - received));
      EXPECT_EQ(http.SizeLimit(), c.limit);  // kept for the next transfer
    }
  }
}

TEST_F(HttpPieceTransferTest, UnreachableServerFailsAtConnection) {
  const int port = ClosedPort();
  ASSERT_GT(port, 0);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/ab/abcdef_100";
  CHttpPieceTransfer http;
  EXPECT_FALSE(http.DownloadToFile(m_folder + "/piece", url, "", "", 0, 0));
  EXPECT_TRUE(EndsWith(http.GetErrorText(), ":inex:Connection")) << http.GetErrorText();
  // Longer than the suffix alone means that the client's own message stands before it.
  EXPECT_GT(http.GetErrorText().size(), std::string(":inex:Connection").size());

  CFileWriter writer;
  ASSERT_TRUE(writer.Open(m_folder + "/target"));
  EXPECT_FALSE(http.DownloadToShared(&writer, url, "", "", 0, 0));
  // The shared-file transfer keeps the client's message alone.
  EXPECT_FALSE(http.GetErrorText().empty());
  EXPECT_EQ(http.GetErrorText().find(":inex:"), std::string::npos) << http.GetErrorText();
}

// The receive time-out ends a reply that stops sending; a short one stands in for the five minutes.
TEST_F(HttpPieceTransferTest, ReceiveTimeOutEndsAStalledReply) {
  // The step is the name expected after ":inex:" in the text of the local-file transfer.
  struct Case {
    std::string path;
    std::string step;
  };
  for (const Case& c : {Case{"/stall", "Read"}, Case{"/silent", "SendRequest"}}) {
    SCOPED_TRACE(c.path);
    CHttpPieceTransfer http;
    EXPECT_EQ(http.ReceiveTimeoutMs(), CHttpPieceTransfer::kReceiveTimeoutMs);
    http.SetReceiveTimeoutMs(0);  // no wait without limit
    EXPECT_EQ(http.ReceiveTimeoutMs(), CHttpPieceTransfer::kReceiveTimeoutMs);
    // The value stays set on the object, so the shared-file transfer further down is also ended
    // after one second without setting it again.
    http.SetReceiveTimeoutMs(1000);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(http.DownloadToFile(m_folder + "/piece", Url(c.path), "", "", 0, 0));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(EndsWith(http.GetErrorText(), ":inex:" + c.step)) << http.GetErrorText();
    EXPECT_EQ(http.ReceivedTotal(), 0u);
    // A loose bound: well above the one second set, to allow for a slow machine, yet far below the
    // default time-out.
    EXPECT_LT(elapsed, std::chrono::seconds(15));

    CFileWriter writer;
    ASSERT_TRUE(writer.Open(m_folder + "/target"));
    EXPECT_FALSE(http.DownloadToShared(&writer, Url(c.path), "", "", 0, 0));
    EXPECT_FALSE(http.GetErrorText().empty());
    EXPECT_EQ(http.GetErrorText().find(":inex:"), std::string::npos) << http.GetErrorText();
  }
}

TEST_F(HttpPieceTransferTest, BodyCutShortFailsAtReadKeepingWhatArrived) {
  const std::string path = m_folder + "/piece";
  CHttpPieceTransfer http;
  EXPECT_FALSE(http.DownloadToFile(path, Url("/short/100000"), "", "", 0, 0));
  EXPECT_TRUE(EndsWith(http.GetErrorText(), ":inex:Read")) << http.GetErrorText();
  // Unlike a refused status, a body that breaks off keeps its bytes. 50,000 is 12 full blocks and
  // 848 bytes, so the incomplete last block is stored and counted too.
  EXPECT_EQ(http.ReceivedTotal(), 50000u);
  EXPECT_EQ(ReadFile(path), Pattern(0, 50000));
}

TEST_F(HttpPieceTransferTest, BadTargetsFailWithoutARequest) {
  CHttpPieceTransfer http;
  EXPECT_FALSE(http.DownloadToFile("", Url("/files/piece"), "", "", 0, 0));
  EXPECT_EQ(http.GetErrorText(), "Local Path is Empty");
  EXPECT_EQ(http.ReceivedTotal(), 0u);

  // Missing parent folders are not created; the open fails instead.
  EXPECT_FALSE(http.DownloadToFile(m_folder + "/no/such/folder/piece", Url("/files/piece"), "", "", 0, 0));
  EXPECT_EQ(http.GetErrorText(), "File Open Fail");

  EXPECT_FALSE(http.DownloadToShared(nullptr, Url("/files/piece"), "", "", 0, 0));
  EXPECT_EQ(http.ReceivedTotal(), 0u);

  // A writer whose file is not open refuses the first block; the refusal leaves the error text as it was.
  CFileWriter closed;
  EXPECT_FALSE(http.DownloadToShared(&closed, Url("/files/piece"), "", "", 0, 0));
  // An empty error text therefore does not prove success; callers must go by the return value.
  EXPECT_EQ(http.GetErrorText(), "");
  // The count covers stored bytes only, so the refused block is not in it.
  EXPECT_EQ(http.ReceivedTotal(), 0u);

  EXPECT_FALSE(http.DownloadToFile(m_folder + "/piece", "not a url", "", "", 0, 0));
  // No step name follows ":inex:" here, unlike the connection, request and read failures above.
  EXPECT_TRUE(EndsWith(http.GetErrorText(), ":inex:")) << http.GetErrorText();
}

TEST_F(HttpPieceTransferTest, SendsTheAgentNoCacheAndTheExtraHeaders) {
  const std::string path = m_folder + "/echo";
  CHttpPieceTransfer http;
  // The extra header carries its own CRLF. The echoed text ends its lines with a bare newline, and
  // the searches below include that newline so that they match whole values.
  ASSERT_TRUE(http.DownloadToFile(path, Url("/echo"), "", "X-Test: one\r\n", 0, 0)) << http.GetErrorText();
  const std::string echoed = ReadFile(path);
  EXPECT_NE(echoed.find("User-Agent: VeskLib\n"), std::string::npos) << echoed;
  EXPECT_NE(echoed.find("Cache-Control: no-cache\n"), std::string::npos) << echoed;
  EXPECT_NE(echoed.find("X-Test: one\n"), std::string::npos) << echoed;
}

}  // namespace
