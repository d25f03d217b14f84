// Transfers of CFtpClient against a scripted loopback server: passive data connections, REST resume, the
// stall bound, the slow-speed rule, the bandwidth limit, early ends of shared-file downloads, final
// replies, renames and deletions, and stop requests.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <thread>
#include <vector>

#include "fake_ftp_server.h"
#include "ftp_client_test_peer.h"
#include "platform/file.h"
#include "support/server_process.h"
#include "transfer/file_writer.h"
#include "transfer/ftp_client.h"
#include "transfer/rate_limiter.h"

namespace {

using vesk::test::FakeFtpOptions;
using vesk::test::FakeFtpServer;
using vesk::test::RandomBytes;
using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Runs function on a thread once condition holds (checked every millisecond, for at most 20 seconds).
class When {
 public:
  When(std::function<bool()> condition, std::function<void()> action)
      : m_thread([this, condition, action] {
          for (int i = 0; i < 20000 && !m_done; ++i) {
            if (condition()) {
              action();
              return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
        }) {}
  ~When() {
    m_done = true;
    m_thread.join();
  }

 private:
  std::atomic<bool> m_done{false};
  std::thread m_thread;
};

class FtpTransfer : public ::testing::Test {
 protected:
  void SetUp() override { m_folder = vesk::test::MakeTempFolder("ftp-transfer"); }
  void TearDown() override { vesk::test::RemoveTree(m_folder); }

  std::string Local(const std::string& name) const { return m_folder + "/" + name; }

  void Connect(CFtpClient& client, const FakeFtpServer& server) {
    ASSERT_TRUE(client.ConnectWatch("127.0.0.1", server.Port(), 5)) << client.ErrorText();
    ASSERT_TRUE(client.LoginUser("user", "secret"));
    ASSERT_TRUE(client.ChangeDir("ab"));
  }

  bool Download(CFtpClient& client, const std::string& path, int type = kFtpDownload, bool check = false,
                uint64_t window = 5, uint64_t minimum = 2097152) {
    return client.FtpXfer(path, "ab_piece", type, window, minimum, check);
  }

  bool Upload(CFtpClient& client, const std::string& path, int type = kFtpUpload) {
    return client.FtpXfer(path, "ab_piece", type, 5, 2097152, false);
  }

  bool Parallel(CFtpClient& client, CFileWriter& writer, uint64_t size, uint64_t offset, bool check = false,
                uint64_t window = 5, uint64_t minimum = 2097152) {
    const int type = client.RestartOffset() != 0 ? kFtpDownloadResume : kFtpDownload;
    return client.FtpXferParallel(&writer, "ab_piece", type, size, offset, window, minimum, check);
  }

  // A download of size bytes, into the shared file "target" (parallel) or into the local file "piece"
  // (names with a suffix, for cases that run side by side).
  bool DownloadEither(CFtpClient& client, bool parallel, uint64_t size, bool check = false,
                      uint64_t window = 5, uint64_t minimum = 2097152, const std::string& suffix = "") {
    CFileWriter writer;
    if (!writer.Open(Local("target" + suffix))) return false;
    client.SetExpectedSize(size);
    const int type = client.RestartOffset() != 0 ? kFtpDownloadResume : kFtpDownload;
    return parallel ? Parallel(client, writer, size, 0, check, window, minimum)
                    : Download(client, Local("piece" + suffix), type, check, window, minimum);
  }

  std::string m_folder;
};

TEST_F(FtpTransfer, DownloadIntoALocalFile) {
  FakeFtpOptions options;
  options.file = RandomBytes(1000000);
  FakeFtpServer server(options);
  CFtpClient client;
  Connect(client, server);
  ASSERT_TRUE(Download(client, Local("piece"))) << client.ErrorText();
  EXPECT_EQ(client.BytesDone(), options.file.size());
  EXPECT_EQ(vesk::test::ReadFile(Local("piece")), options.file);
  EXPECT_TRUE(client.SendQuit());
}

TEST_F(FtpTransfer, DataConnectionGoesToTheControlPeerWhateverPasvNames) {
  FakeFtpOptions options;
  options.file = RandomBytes(70000);
  options.pasvAddress = "10,0,0,5";
  FakeFtpServer server(options);
  CFtpClient client;
  Connect(client, server);
  ASSERT_TRUE(Download(client, Local("piece"))) << client.ErrorText();
  EXPECT_EQ(vesk::test::ReadFile(Local("piece")), options.file);
}

TEST_F(FtpTransfer, BrokenPasvRepliesFailTheOpen) {
  for (const char* reply : {"227 no numbers here\r\n", "227 (127,0,0,1,4)\r\n", "227 (127,0,0,1,300,1)\r\n",
                            "425 cannot open\r\n"}) {
    FakeFtpOptions options;
    options.file = "data";
    options.replies["PASV"] = reply;
    FakeFtpServer server(options);
    CFtpClient client;
    Connect(client, server);
    EXPECT_FALSE(Download(client, Local("piece"))) << reply;
    EXPECT_EQ(server.Count("RETR"), 0);
  }
}

TEST_F(FtpTransfer, RetrLineOf256CharactersFailsTheOpenAfterType) {
  for (const auto& [length, sent] : {std::pair<size_t, bool>{250, true}, std::pair<size_t, bool>{251, false}}) {
    FakeFtpOptions options;
    options.file = "data";
    FakeFtpServer server(options);
    CFtpClient client;
    Connect(client, server);
    // "RETR " and the path: 255 characters go out, 256 do not.
    EXPECT_EQ(client.FtpXfer(Local("piece"), std::string(length, 'p'), kFtpDownload, 5, 2097152, false), sent)
        << length;
    client.SendQuit();
    ASSERT_TRUE(server.WaitClosedSessions(1));
    EXPECT_EQ(server.Count("TYPE"), 1) << length;
    EXPECT_EQ(server.Count("PASV"), sent ? 1 : 0) << length;
    EXPECT_EQ(server.Count("RETR"), sent ? 1 : 0) << length;
  }
}

TEST_F(FtpTransfer, MissingRemoteFileFailsWithTheReply) {
  FakeFtpOptions options;
  options.replies["RETR"] = "550 no such file\r\n";
  FakeFtpServer server(options);
  CFtpClient client;
  Connect(client, server);
  EXPECT_FALSE(Download(client, Local("piece")));
  EXPECT_EQ(client.ErrorText(), "550 no such file\n");
}

TEST_F(FtpTransfer, RestartOffsetResumesAndAppends) {
  FakeFtpOptions options;
  options.file = RandomBytes(50000);
  FakeFtpServer server(options);
  CFtpClient client;
  Connect(client, server);
  ASSERT_TRUE(vesk::test::WriteFile(Local("piece"), options.file.substr(0, 1000)));
  ASSERT_TRUE(client.SetRestartOffset(1000));
  ASSERT_TRUE(Download(client, Local("piece"), kFtpDownloadResume)) << client.ErrorText();
  EXPECT_EQ(client.BytesDone(), 50000u);
  EXPECT_EQ(vesk::test::ReadFile(Local("piece")), options.file);
  EXPECT_EQ(server.Count("REST 1000"), 0);  // the word is REST, the offset its argument
  const auto commands = server.Commands();
  EXPECT_NE(std::find(commands.begin(), commands.end(), "REST 1000"), commands.end());
}

TEST_F(FtpTransfer, RestartOffsetIntoTheSharedFile) {
  FakeFtpOptions options;
  options.file = RandomBytes(100000);
  FakeFtpServer server(options);
  CFtpClient client;
  Connect(client, server);
  CFileWriter writer;
  ASSERT_TRUE(writer.Open(Local("target")));
  const uint64_t offset = 4096;  // position of the piece in the target file
  ASSERT_TRUE(writer.Write(options.file.data(), offset, 60000));
  client.SetExpectedSize(options.file.size());
  client.SetRestartOffset(60000);
  ASSERT_TRUE(Parallel(client, writer, options.file.size(), offset)) << client.ErrorText();
  EXPECT_EQ(client.BytesDone(), 100000u);
  writer.Close();
  EXPECT_EQ(vesk::test::ReadFile(Local("target")), std::string(offset, '\0') + options.file);
}

TEST_F(FtpTransfer, LargeRestartOffsetIsSentInFullAndARefusedRestFails) {
  FakeFtpOptions options;
  options.file = "data";
  options.replies["REST"] = "502 no restart\r\n";
  FakeFtpServer server(options);
  CFtpClient client;
  Connect(client, server);
  const int64_t offset = 5000000000LL;  // beyond 32 bits
  client.SetRestartOffset(offset);
  CFileWriter writer;
  ASSERT_TRUE(writer.Open(Local("target")));
  EXPECT_FALSE(Parallel(client, writer, 5000000100ULL, 0));
  EXPECT_EQ(client.ErrorText(), "RunFtpXferParallelThread():nData is NULL");
  EXPECT_FALSE(Download(client, Local("piece"), kFtpDownloadResume));
  EXPECT_EQ(client.ErrorText(), "RunFtpXferThread():m_nData is NULL");
  const auto commands = server.Commands();
  EXPECT_EQ(std::count(commands.begin(), commands.end(), "REST 5000000000"), 2);
  EXPECT_EQ(server.Count("RETR"), 0);
}

// A store under a name of its own, then checked and renamed onto the piece's name: the store's final reply
// is read by the store, so SIZE, RNFR and RNTO each get their own reply.
TEST_F(FtpTransfer, StoreReadsItsFinalReplyThenSizeAndRenameGetTheirOwn) {
  FakeFtpServer server(FakeFtpOptions{});
  CFtpClient client;
  Connect(client, server);
  const std::string content = RandomBytes(200000, 3);
  ASSERT_TRUE(vesk::test::WriteFile(Local("up"), content));
  ASSERT_TRUE(client.FtpXfer(Local("up"), "ab_piece.part", kFtpUpload, 5, 2097152, false))
      << client.ErrorText();
  EXPECT_EQ(client.BytesDone(), content.size());
  EXPECT_EQ(client.ReplyText(), "226 transfer complete\n");
  int64_t size = 0;
  ASSERT_TRUE(client.QueryRemoteSize("ab_piece.part", &size)) << client.ErrorText();
  EXPECT_EQ(size, static_cast<int64_t>(content.size()));
  ASSERT_TRUE(client.Rename("ab_piece.part", "ab_piece")) << client.ErrorText();
  EXPECT_EQ(server.Files(), (std::map<std::string, std::string>{{"ab_piece", content}}));
  client.SendQuit();
  ASSERT_TRUE(server.WaitClosedSessions(1));
  EXPECT_EQ(server.Count("SIZE"), 1);
  const std::vector<std::string> commands = server.Commands();
  ASSERT_GE(commands.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(commands.end() - 5, commands.end()),
            (std::vector<std::string>{"TYPE I", "SIZE ab_piece.part", "RNFR ab_piece.part", "RNTO ab_piece",
                                      "QUIT"}));
}

// A store the server does not confirm fails with the server's reply, whatever reached it.
TEST_F(FtpTransfer, StoreRefusedByItsFinalReplyFails) {
  const struct {
    const char* reply;
    const char* text;
  } cases[] = {{"451 local error in processing\r\n", "451 local error in processing\n"},
               {"552 storage allocation exceeded\r\n", "552 storage allocation exceeded\n"}};
  for (const auto& [reply, text] : cases) {
    FakeFtpOptions options;
    options.storFinalReply = reply;
    FakeFtpServer server(options);
    CFtpClient client;
    Connect(client, server);
    ASSERT_TRUE(vesk::test::WriteFile(Local("up"), RandomBytes(50000, 8)));
    EXPECT_FALSE(Upload(client, Local("up"))) << reply;
    EXPECT_EQ(client.ErrorText(), text);
    // The reply was the store's: the next command gets its own.
    int64_t size = 0;
    EXPECT_TRUE(client.QueryRemoteSize("ab_piece", &size)) << reply;
    EXPECT_EQ(size, 50000) << reply;
  }
}

// A loaded or slowly fed storage server: its final reply comes seconds after the last byte, or it reads at
// a slow uplink's pace, so that a block takes longer than the stall seconds to go out and the bytes still
// queued after the last one take longer than that to be delivered. While the peer takes bytes, and then
// for the reply deadline, the store is waited for. The cases run side by side.
TEST_F(FtpTransfer, SlowServerStoresAreWaitedFor) {
  struct Case {
    const char* name;
    int64_t rate;
    int finalDelayMs;
    size_t size;
  };
  // At 13,000 bytes/s the 150,000 bytes take more than twice the 5 stall seconds: a block's send, or the
  // delivery of what is still queued after the last one, lasts longer than that.
  const std::vector<Case> cases = {{"226 6 s after the last byte", 0, 6000, 200000},
                                   {"read at 13 KB/s", 13000, 0, 150000}};
  std::vector<std::thread> threads;
  for (const Case& c : cases) {
    threads.emplace_back([this, &c] {
      SCOPED_TRACE(c.name);
      FakeFtpOptions options;
      options.storRate = c.rate;
      options.storFinalDelayMs = c.finalDelayMs;
      FakeFtpServer server(options);
      CFtpClient client;
      Connect(client, server);
      const std::string path = Local(std::string("up-") + std::to_string(c.size));
      const std::string content = RandomBytes(c.size, 12);
      ASSERT_TRUE(vesk::test::WriteFile(path, content));
      EXPECT_TRUE(Upload(client, path)) << client.ErrorText();
      EXPECT_EQ(client.ReplyText(), "226 transfer complete\n");
      EXPECT_TRUE(server.Stored() == content);
      client.SendQuit();
    });
  }
  for (std::thread& thread : threads) thread.join();
}

// A store the server never confirms still ends: once every byte was delivered, the reply deadline (2 s
// here) ends the wait; the reply stays pending for the next command.
TEST_F(FtpTransfer, StoreNeverConfirmedFailsAtTheReplyDeadline) {
  FakeFtpOptions options;
  options.storFinalReply = "";
  FakeFtpServer server(options);
  CFtpClient client;
  CFtpClientTestPeer::SetReplyDeadline(client, std::chrono::seconds(2));
  Connect(client, server);
  ASSERT_TRUE(vesk::test::WriteFile(Local("up"), RandomBytes(100000, 13)));
  EXPECT_FALSE(Upload(client, Local("up")));
  EXPECT_EQ(client.ErrorText(), "no reply within 2 s");
  EXPECT_EQ(server.Stored().size(), 100000u);
}

// A transfer whose final reply was left unread (a download, or a store ended by a stop) has it read by the
// next command before that command goes out.
TEST_F(FtpTransfer, FinalReplyLeftByADownloadOrAStoppedStoreIsReadBeforeTheNextCommand) {
  FakeFtpOptions options;
  options.file = RandomBytes(300000, 6);
  options.sizeReply = 1234;
  FakeFtpServer server(options);
  CFtpClient client;
  Connect(client, server);
  ASSERT_TRUE(Download(client, Local("piece"))) << client.ErrorText();
  int64_t size = 0;
  ASSERT_TRUE(client.QueryRemoteSize("ab_piece", &size)) << client.ErrorText();
  EXPECT_EQ(size, 1234);
  EXPECT_EQ(server.Count("SIZE"), 1);

  ASSERT_TRUE(vesk::test::WriteFile(Local("up"), RandomBytes(32 << 20, 2)));
  // Once the store has begun (the download's bytes done no longer count).
  When stop([&] { return server.Count("STOR") > 0 && client.BytesDone() > 100000; },
            [&client] { client.SetStopRequested(true); });
  EXPECT_FALSE(Upload(client, Local("up")));
  EXPECT_EQ(client.ErrorText(), "Stop FTP");
  ASSERT_TRUE(client.QueryRemoteSize("ab_piece", &size)) << client.ErrorText();
  EXPECT_EQ(size, 1234);
  EXPECT_EQ(server.Count("SIZE"), 2);
}

// Every block passes the job's bandwidth limit, in both directions and for both download kinds.
TEST_F(FtpTransfer, BandwidthLimitPacesEveryBlockBothWays) {
  FakeFtpOptions options;
  options.file = RandomBytes(1000000, 12);
  FakeFtpServer server(options);
  CRateLimiter limiter(1'000'000'000);
  CFtpClient client;
  client.SetRateLimiter(&limiter);
  int64_t moved = 0;
  for (bool parallel : {false, true}) {
    Connect(client, server);
    ASSERT_TRUE(DownloadEither(client, parallel, options.file.size())) << client.ErrorText();
    moved += static_cast<int64_t>(client.BytesDone());
    EXPECT_EQ(limiter.BytesPassed(), moved) << parallel;
    client.SendQuit();
  }
  Connect(client, server);
  ASSERT_TRUE(vesk::test::WriteFile(Local("up"), RandomBytes(500000, 13)));
  ASSERT_TRUE(Upload(client, Local("up"))) << client.ErrorText();
  EXPECT_EQ(limiter.BytesPassed(), moved + 500000);
}

// The slow-speed rule judges a transfer by its own time: waits for the job's bandwidth limit do not count,
// so a limit below the slow minimum never makes an armed transfer slow (here 500,000 bytes at 200,000 bytes
// per second against 2,097,152 bytes in a 1-second window).
TEST_F(FtpTransfer, BandwidthLimitNeverMakesATransferSlow) {
  FakeFtpOptions options;
  options.file = RandomBytes(500000, 15);
  FakeFtpServer server(options);
  for (bool parallel : {false, true}) {
    SCOPED_TRACE(parallel ? "shared file" : "local file");
    CRateLimiter limiter(200000);
    CFtpClient client;
    client.SetRateLimiter(&limiter);
    Connect(client, server);
    When arm([&client] { return client.BytesDone() > 0; }, [&client] { client.SetSlowArmed(true); });
    ASSERT_TRUE(DownloadEither(client, parallel, options.file.size(), true, 1)) << client.ErrorText();
    EXPECT_EQ(client.BytesDone(), options.file.size());
    client.SendQuit();
  }
}

// A block that waits for the bandwidth limit longer than the stall bound (stall seconds plus 3) is no
// stall; a stop ends that wait. Downloads of both kinds and an upload, side by side.
TEST_F(FtpTransfer, WaitForTheBandwidthLimitIsNoStallAndEndsOnStop) {
  // About 2,000 bytes per second: the first 32 KiB block alone waits some 16 seconds.
  FakeFtpOptions options;
  options.file = RandomBytes(200000, 14);
  ASSERT_TRUE(vesk::test::WriteFile(Local("up"), options.file));
  const struct {
    const char* name;
    int kind;  // 0 local-file download, 1 shared-file download, 2 upload
    const char* stopText;
  } cases[] = {{"local-file download", 0, "Stop FTP:0"},
               {"shared-file download", 1, "none res:Stop FTP:0"},
               {"upload", 2, "Stop FTP"}};
  std::vector<std::thread> runs;
  std::vector<std::string> texts(std::size(cases));
  std::vector<int> results(std::size(cases), -1);
  for (size_t i = 0; i < std::size(cases); ++i) {
    runs.emplace_back([&, i] {
      FakeFtpServer server(options);
      CRateLimiter limiter(2000);
      CFtpClient client;
      client.SetRateLimiter(&limiter);
      if (!client.ConnectWatch("127.0.0.1", server.Port(), 5) || !client.LoginUser("user", "secret")) return;
      const auto start = Clock::now();
      When stop([&start] { return SecondsSince(start) > 10.0; }, [&client] { client.SetStopRequested(true); });
      const std::string suffix = std::to_string(i);
      bool ok = false;
      if (cases[i].kind == 2) {
        ok = Upload(client, Local("up"));
      } else {
        ok = DownloadEither(client, cases[i].kind == 1, options.file.size(), false, 5, 2097152, suffix);
      }
      results[i] = ok ? 1 : 0;
      texts[i] = client.ErrorText();
      client.SendQuit();
    });
  }
  for (std::thread& run : runs) run.join();
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(results[i], 0) << cases[i].name;
    EXPECT_EQ(texts[i], cases[i].stopText) << cases[i].name;
  }
}

TEST_F(FtpTransfer, RenameAndDeleteReportTheServersAnswer) {
  FakeFtpServer server(FakeFtpOptions{});
  CFtpClient client;
  Connect(client, server);
  ASSERT_TRUE(vesk::test::WriteFile(Local("up"), "piece bytes"));
  ASSERT_TRUE(client.FtpXfer(Local("up"), "one", kFtpUpload, 5, 0, false));
  ASSERT_TRUE(client.FtpXfer(Local("up"), "two", kFtpUpload, 5, 0, false));
  // An unknown source: RNFR is refused and no RNTO follows.
  EXPECT_FALSE(client.Rename("missing", "one"));
  EXPECT_EQ(client.ErrorText(), "550 no such file\n");
  EXPECT_EQ(server.Count("RNTO"), 0);
  // Onto an existing name: it is replaced.
  EXPECT_TRUE(client.Rename("two", "one"));
  EXPECT_TRUE(client.Delete("one"));
  EXPECT_FALSE(client.Delete("one"));
  EXPECT_EQ(client.ErrorText(), "550 no such file\n");
  EXPECT_TRUE(server.Files().empty());
  // Names that would not fit one command line, or would split it, are refused unsent.
  EXPECT_FALSE(client.Rename(std::string(250, 'n'), "one"));
  EXPECT_FALSE(client.Rename("one", std::string(250, 'n')));
  EXPECT_FALSE(client.Delete(std::string(250, 'n')));
  EXPECT_FALSE(client.Rename("one\r\nDELE x", "two"));
  EXPECT_FALSE(client.Delete("one\r\nDELE x"));
  // The longest name that fits goes out (and is unknown there).
  EXPECT_FALSE(client.Delete(std::string(249, 'n')));
  client.SendQuit();
  ASSERT_TRUE(server.WaitClosedSessions(1));
  EXPECT_EQ(server.Count("RNFR"), 2);
  EXPECT_EQ(server.Count("DELE"), 3);
}

TEST_F(FtpTransfer, UploadResumesFromTheRestartOffset) {
  FakeFtpServer server(FakeFtpOptions{});
  CFtpClient client;
  Connect(client, server);
  const std::string content = RandomBytes(100000, 5);
  ASSERT_TRUE(vesk::test::WriteFile(Local("up"), content));
  // First a part, as a store cut short would leave it.
  ASSERT_TRUE(vesk::test::WriteFile(Local("part"), content.substr(0, 30000)));
  ASSERT_TRUE(Upload(client, Local("part")));
  // As the upload worker does: quit, connect again and resume from the offset.
  client.SendQuit();
  Connect(client, server);
  client.SetRestartOffset(30000);
  ASSERT_TRUE(Upload(client, Local("up"), kFtpUploadResume))
      << client.ErrorText();
  EXPECT_EQ(client.BytesDone(), content.size());
  client.SendQuit();
  for (int i = 0; i < 200 && server.Stored().size() < content.size(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(server.Stored(), content);
}

TEST_F(FtpTransfer, MissingLocalFileFailsBeforeAnythingIsSent) {
  FakeFtpServer server(FakeFtpOptions{});
  CFtpClient client;
  Connect(client, server);
  EXPECT_FALSE(Upload(client, Local("absent")));
  EXPECT_EQ(client.ErrorText(), "No such file or directory");
  EXPECT_EQ(client.ReplyText(), "No such file or directory");
  EXPECT_EQ(server.Count("PASV"), 0);
}

TEST_F(FtpTransfer, StalledDownloadIsGivenUpAfterStallTimePlusThreeSeconds) {
  FakeFtpOptions options;
  options.file = RandomBytes(400000);
  options.stallAfter = 150000;
  FakeFtpServer server(options);
  for (bool parallel : {false, true}) {
    CFtpClient client;
    Connect(client, server);
    const auto start = Clock::now();
    const bool ok = DownloadEither(client, parallel, options.file.size());
    const double elapsed = SecondsSince(start);
    EXPECT_FALSE(ok);
    EXPECT_EQ(client.ErrorText(), "FtpXfer Timeout!");
    EXPECT_EQ(client.Outcome(), TransferOutcome::kStalled);
    // More than 5 + 3 whole seconds without a block.
    EXPECT_GE(elapsed, 8.9);
    EXPECT_LT(elapsed, 10.5);
    // A shared-file download keeps only whole kilobytes: 150,000 -> 149,504.
    EXPECT_EQ(client.BytesDone(), parallel ? 149504u : 150000u);
    EXPECT_TRUE(client.SendQuit());
    if (!parallel) {
      EXPECT_EQ(vesk::test::ReadFile(Local("piece")), options.file.substr(0, 150000));
    }
  }
}

TEST_F(FtpTransfer, ThreadGivenUpWhileOpeningItsFileSendsNothingMore) {
  FakeFtpServer server(FakeFtpOptions{});
  CFtpClient client;
  Connect(client, server);
  // Opening a FIFO for reading blocks until a writer comes: the transfer is stuck before its first command.
  ASSERT_EQ(::mkfifo(Local("fifo").c_str(), 0600), 0);
  const auto start = Clock::now();
  // Once the stall bound has passed (more than 5 + 3 whole seconds), let the open return (at end of data at
  // once, so nothing can block whatever the transfer does next): it is given up and sends nothing.
  When release([&start] { return SecondsSince(start) > 9.5; },
               [this] {
                 const int fd = ::open(Local("fifo").c_str(), O_WRONLY | O_NONBLOCK);
                 if (fd >= 0) ::close(fd);
               });
  EXPECT_FALSE(Upload(client, Local("fifo")));
  EXPECT_EQ(client.ErrorText(), "FtpXfer Timeout!");
  client.SendQuit();
  ASSERT_TRUE(server.WaitClosedSessions(1));
  EXPECT_EQ(server.Commands(), (std::vector<std::string>{"USER user", "PASS secret", "CWD ab", "QUIT"}));
}

TEST_F(FtpTransfer, UploadToAServerThatStopsReadingIsGivenUp) {
  FakeFtpOptions options;
  options.storNeverRead = true;
  FakeFtpServer server(options);
  CFtpClient client;
  Connect(client, server);
  ASSERT_TRUE(vesk::test::WriteFile(Local("up"), RandomBytes(32 << 20, 9)));
  const auto start = Clock::now();
  EXPECT_FALSE(Upload(client, Local("up")));
  EXPECT_LT(SecondsSince(start), 12.0);
  EXPECT_EQ(client.ErrorText(), "FtpXfer Timeout!");
  EXPECT_LT(client.BytesDone(), 32u << 20);
}

TEST_F(FtpTransfer, SlowWriteToTheSharedFileDoesNotTripTheWatchdog) {
  FakeFtpOptions options;
  options.file = RandomBytes(200000);
  FakeFtpServer server(options);
  CFtpClient client;
  Connect(client, server);
  CFileWriter writer;
  ASSERT_TRUE(writer.Open(Local("target")));
  client.SetExpectedSize(options.file.size());
  // Hold the writer's lock for longer than the stall time plus 3 seconds: the transfer waits inside a write.
  std::atomic<bool> held{false};
  std::thread release([&writer, &held] {
    std::lock_guard<std::mutex> hold(writer.Lock());
    held = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(9500));
  });
  while (!held) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(Parallel(client, writer, options.file.size(), 0)) << client.ErrorText();
  release.join();
  EXPECT_EQ(client.BytesDone(), options.file.size());
  writer.Close();
  EXPECT_EQ(vesk::test::ReadFile(Local("target")), options.file);
}

// An armed transfer is judged by its own slow base, so not before its own slow window has closed: armed from
// its first byte it goes on while the window runs, and is abandoned then only if the window's bytes fall
// short of the minimum. The cases run side by side.
TEST_F(FtpTransfer, SlowRuleJudgesAnArmedTransferOnlyOnceItsWindowClosed) {
  enum class Arm { kNever, kAtFirstByte, kAfterWindow };
  struct Case {
    const char* name;
    Arm arm;
    uint64_t minimum;
    bool aborted;
  };
  // 300,000 bytes per second, 1-second window: about 300,000 bytes in the window, a third of the file.
  const Case cases[] = {
      {"never armed", Arm::kNever, 2097152, false},
      {"armed early, window fast enough", Arm::kAtFirstByte, 100000, false},
      {"armed early, window too slow", Arm::kAtFirstByte, 2097152, true},
      {"armed after a slow window", Arm::kAfterWindow, 2097152, true},
  };
  FakeFtpOptions options;
  options.file = RandomBytes(900000);
  options.rate = 300000;
  std::vector<std::thread> threads;
  int index = 0;
  for (bool parallel : {false, true}) {
    for (const Case& c : cases) {
      const std::string suffix = std::to_string(index++);
      threads.emplace_back([this, &c, &options, parallel, suffix] {
        SCOPED_TRACE(std::string(c.name) + (parallel ? ", shared file" : ", local file"));
        FakeFtpServer server(options);
        CFtpClient client;
        Connect(client, server);
        const Arm arm = c.arm;
        auto due = [&client, arm] {
          return arm == Arm::kAtFirstByte ? client.BytesDone() > 0 : client.SlowBase() > 0;
        };
        When armer(due, [&client, arm] { client.SetSlowArmed(arm != Arm::kNever); });
        const auto start = Clock::now();
        const bool ok = DownloadEither(client, parallel, options.file.size(), true, 1, c.minimum, suffix);
        const double elapsed = SecondsSince(start);
        const std::string text = client.ErrorText();
        if (c.aborted) {
          EXPECT_FALSE(ok);
          EXPECT_EQ(text.rfind(parallel ? "none res:Speed is slow(" : "Speed is slow(", 0), 0u) << text;
          EXPECT_EQ(client.Outcome(), TransferOutcome::kSlow);
          EXPECT_GE(elapsed, 0.95);  // not before the window closed
          EXPECT_GT(client.BytesDone(), 200000u);
          EXPECT_LT(client.BytesDone(), options.file.size() / 2);
          if (parallel) {
            EXPECT_EQ(client.BytesDone() % 1024, 0u);
          }
          EXPECT_EQ(client.SlowBase(), 0u);
        } else {
          EXPECT_TRUE(ok) << text;
          EXPECT_EQ(client.BytesDone(), options.file.size());
          // The window closed after one second with about 300,000 bytes: that is the slow base.
          EXPECT_GT(client.SlowBase(), 200000u);
          EXPECT_LT(client.SlowBase(), 450000u);
        }
        client.SendQuit();
      });
    }
  }
  for (std::thread& thread : threads) thread.join();
}

TEST_F(FtpTransfer, SlowSharedDownloadPastHalfClearsTheSwitchAndCompletes) {
  FakeFtpOptions options;
  options.file = RandomBytes(600000);
  options.rate = 300000;
  FakeFtpServer server(options);
  CFtpClient client;
  Connect(client, server);
  CFileWriter writer;
  ASSERT_TRUE(writer.Open(Local("target")));
  client.SetExpectedSize(options.file.size());
  When arm([&client] { return client.BytesDone() > 350000; }, [&client] { client.SetSlowArmed(true); });
  ASSERT_TRUE(Parallel(client, writer, options.file.size(), 0, true, 1)) << client.ErrorText();
  EXPECT_FALSE(client.IsSlowArmed());
  EXPECT_EQ(client.BytesDone(), options.file.size());
  writer.Close();
  EXPECT_EQ(vesk::test::ReadFile(Local("target")), options.file);
}

// On TCP a read of 0 bytes is the end of the data, decided at the first one whatever the patience level:
// complete when the bytes done equal the size the server reported, otherwise "Size is Zero" (result true
// either way, the worker judges the bytes).
TEST_F(FtpTransfer, EarlyCloseOfASharedDownloadEndsWithSizeIsZero) {
  struct Case {
    int64_t closeAfter;
    uint64_t expected;
    const char* text;
    uint64_t done;
  };
  const Case cases[] = {
      {60000, 100000, "Size is Zero", 60000},  // bytes missing
      {-1, 100000, "", 100000},                // complete
      {-1, 0, "Size is Zero", 100000},         // no size known: always reported
  };
  for (const int level : {0, 2, 10}) {
    for (const Case& c : cases) {
      SCOPED_TRACE("patience level " + std::to_string(level) + ", expected " + std::to_string(c.expected));
      FakeFtpOptions options;
      options.file = RandomBytes(100000);
      options.closeAfter = c.closeAfter;
      FakeFtpServer server(options);
      CFtpClient client;
      Connect(client, server);
      client.SetPatienceLevel(level);
      CFileWriter writer;
      ASSERT_TRUE(writer.Open(Local("target")));
      client.SetExpectedSize(c.expected);
      const auto start = Clock::now();
      EXPECT_TRUE(Parallel(client, writer, 100000, 0));
      EXPECT_LT(SecondsSince(start), 1.2);
      EXPECT_EQ(client.ErrorText(), c.text);
      EXPECT_EQ(client.BytesDone(), c.done);
      if (std::string(c.text) == "Size is Zero") {
        EXPECT_EQ(client.SlowBase(), c.done);
      }
    }
  }
}

TEST_F(FtpTransfer, StopDuringATransferEndsIt) {
  FakeFtpOptions options;
  options.file = RandomBytes(600000);
  options.rate = 200000;
  FakeFtpServer server(options);
  for (bool parallel : {false, true}) {
    CFtpClient client;
    Connect(client, server);
    When stop([&client] { return client.BytesDone() > 50000; }, [&client] { client.SetStopRequested(true); });
    const bool ok = DownloadEither(client, parallel, options.file.size());
    EXPECT_FALSE(ok);
    EXPECT_EQ(client.ErrorText(), parallel ? "none res:Stop FTP:0" : "Stop FTP:0");
    EXPECT_EQ(client.Outcome(), TransferOutcome::kStopped);
    EXPECT_LT(client.BytesDone(), options.file.size());
    client.SendQuit();
  }
  // A stop set beforehand ends a local-file transfer before it starts.
  CFtpClient client;
  Connect(client, server);
  client.SetStopRequested(true);
  EXPECT_FALSE(Download(client, Local("piece")));
  EXPECT_EQ(server.Count("PASV"), 2);
}

// Also to a server that stopped reading: the send blocked on the full connection ends with the stop.
TEST_F(FtpTransfer, StopDuringAnUploadEndsIt) {
  ASSERT_TRUE(vesk::test::WriteFile(Local("up"), RandomBytes(32 << 20, 4)));
  for (bool serverReads : {true, false}) {
    SCOPED_TRACE(serverReads ? "server reads" : "server never reads");
    FakeFtpOptions options;
    options.storNeverRead = !serverReads;
    FakeFtpServer server(options);
    CFtpClient client;
    Connect(client, server);
    std::atomic<double> stoppedAt{0};
    const auto start = Clock::now();
    When stop([&client] { return client.BytesDone() > 100000; },
              [&] {
                // Once the server has stopped reading, the sends block.
                if (!serverReads) std::this_thread::sleep_for(std::chrono::milliseconds(500));
                stoppedAt = SecondsSince(start);
                client.SetStopRequested(true);
              });
    EXPECT_FALSE(Upload(client, Local("up")));
    EXPECT_LT(SecondsSince(start) - stoppedAt, 0.5);
    EXPECT_EQ(client.ErrorText(), "Stop FTP");
  }
}

// A stop raised while the data connection opens ends the transfer there, whatever step it waits in: the
// client never clears the request by itself. A stop during a read that waits for a stalled server ends it at
// once too, not at the stall bound.
TEST_F(FtpTransfer, StopWhileTheDataConnectionOpensOrWaitsEndsTheTransfer) {
  vesk::test::BlockedListener blocked;
  enum class Phase { kBefore, kType, kPasv, kRest, kRetr, kDataConnect, kStalledRead };
  struct Case {
    const char* name;
    Phase phase;
    const char* verb;  // the command whose (delayed) reply the client waits for when the stop comes
  };
  const Case cases[] = {
      {"set before", Phase::kBefore, ""},   {"TYPE reply", Phase::kType, "TYPE"},
      {"PASV reply", Phase::kPasv, "PASV"}, {"REST reply", Phase::kRest, "REST"},
      {"RETR reply", Phase::kRetr, "RETR"}, {"data connect", Phase::kDataConnect, "RETR"},
      {"stalled read", Phase::kStalledRead, ""},
  };
  for (bool parallel : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (parallel ? ", shared file" : ", local file"));
      FakeFtpOptions options;
      options.file = RandomBytes(200000);
      if (c.phase == Phase::kDataConnect) {
        options.pasvPort = blocked.Port();
      } else if (c.phase == Phase::kStalledRead) {
        options.stallAfter = 50000;
      } else if (c.phase != Phase::kBefore) {
        options.delays[c.verb] = 3000;
      }
      FakeFtpServer server(options);
      CFtpClient client;
      Connect(client, server);
      const int64_t restart = c.phase == Phase::kRest ? 1000 : 0;
      if (restart != 0) {
        ASSERT_TRUE(vesk::test::WriteFile(Local("piece"), options.file.substr(0, 1000)));
        client.SetRestartOffset(restart);
      }
      if (c.phase == Phase::kBefore) client.SetStopRequested(true);
      // Opened (and later closed, which syncs it to the disk) outside the measured time.
      CFileWriter writer;
      ASSERT_TRUE(writer.Open(Local("target")));
      client.SetExpectedSize(options.file.size());
      const int type = restart != 0 ? kFtpDownloadResume : kFtpDownload;
      std::atomic<double> stoppedAt{0};
      const auto start = Clock::now();
      When stop(
          [&] {
            return c.phase == Phase::kStalledRead ? client.BytesDone() >= 50000
                                                  : c.phase != Phase::kBefore && server.Count(c.verb) > 0;
          },
          [&] {
            if (c.phase == Phase::kStalledRead) std::this_thread::sleep_for(std::chrono::milliseconds(300));
            stoppedAt = SecondsSince(start);
            client.SetStopRequested(true);
          });
      const bool ok =
          parallel ? Parallel(client, writer, options.file.size(), 0) : Download(client, Local("piece"), type);
      EXPECT_FALSE(ok);
      const double elapsed = SecondsSince(start);
      if (c.phase != Phase::kBefore) {
        EXPECT_LT(elapsed - stoppedAt, 0.5);
      }
      EXPECT_LT(elapsed, 2.0);
      if (c.phase == Phase::kBefore) {
        EXPECT_EQ(server.Count("TYPE"), 0);
      }
      // A local-file transfer refuses a stop set beforehand without starting (and without a text).
      if (parallel || c.phase != Phase::kBefore) {
        EXPECT_EQ(client.ErrorText(), parallel ? "none res:Stop FTP:0" : "Stop FTP:0");
      }
      EXPECT_EQ(client.BytesDone(), c.phase == Phase::kStalledRead ? 50000u : static_cast<uint64_t>(restart));
      EXPECT_TRUE(client.IsStopRequested());
      client.SendQuit();
    }
  }
}

// A stop raised at any moment of a transfer (while it connects, opens its data connection, moves data or
// waits on a server that stalled or stopped reading) ends it: the servers never end a transfer by
// themselves here, and the stall bound lies far off (patience level 5), so a lost wake-up would hold a
// transfer past the test's bound. The three kinds run side by side.
TEST_F(FtpTransfer, StopRaisedAtAnyMomentIsHonoured) {
  enum class Kind { kLocalDownload, kSharedDownload, kUpload };
  ASSERT_TRUE(vesk::test::WriteFile(Local("up"), RandomBytes(32 << 20, 21)));
  std::vector<std::thread> runs;
  for (const Kind kind : {Kind::kLocalDownload, Kind::kSharedDownload, Kind::kUpload}) {
    runs.emplace_back([this, kind] {
      FakeFtpOptions options;
      options.file = RandomBytes(400000, 22);
      options.stallAfter = 150000;
      options.storNeverRead = true;
      FakeFtpServer server(options);
      const std::string suffix = std::to_string(static_cast<int>(kind));
      CFileWriter writer;
      ASSERT_TRUE(writer.Open(Local("target" + suffix)));
      for (int round = 0; round < 40; ++round) {
        SCOPED_TRACE("kind " + suffix + ", round " + std::to_string(round));
        CFtpClient client;
        client.SetPatienceLevel(5);
        client.SetExpectedSize(options.file.size());
        std::thread stopper([&client, round] {
          std::this_thread::sleep_for(std::chrono::microseconds(round * 2500));
          client.SetStopRequested(true);
        });
        auto attempt = std::async(std::launch::async, [&] {
          if (!client.ConnectWatch("127.0.0.1", server.Port(), 5) || !client.LoginUser("user", "secret")) {
            return std::string("connect:") + client.ErrorText();
          }
          bool ok = false;
          switch (kind) {
            case Kind::kLocalDownload:
              ok = client.FtpXfer(Local("piece" + suffix), "ab_piece", kFtpDownload, 5, 0, false);
              break;
            case Kind::kSharedDownload:
              ok = client.FtpXferParallel(&writer, "ab_piece", kFtpDownload, options.file.size(), 0, 5, 0,
                                          false);
              break;
            case Kind::kUpload:
              ok = client.FtpXfer(Local("up"), "ab_piece", kFtpUpload, 5, 0, false);
              break;
          }
          return std::string(ok ? "done:" : "failed:") + client.ErrorText();
        });
        const bool ended = attempt.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
        stopper.join();
        ASSERT_TRUE(ended);
        const std::string outcome = attempt.get();
        // A stop before the transfer began leaves no text of its own (or the connect's); every other one the
        // stop text of the transfer kind.
        const std::vector<std::string> allowed = {
            "connect:Connect Stop!", "failed:", "failed:Stop FTP:0", "failed:none res:Stop FTP:0", "failed:Stop FTP"};
        EXPECT_NE(std::find(allowed.begin(), allowed.end(), outcome), allowed.end()) << outcome;
        client.SendQuit();
      }
    });
  }
  for (std::thread& run : runs) run.join();
}

// A server that sends more than the piece (shared file) or the download limit (local file) fails the
// transfer, and nothing lands beyond that bound: the bytes after the piece in the target file stay intact.
TEST_F(FtpTransfer, ServerSendingMoreThanThePieceFailsAndWritesNothingBeyondIt) {
  struct Case {
    bool parallel;
    int64_t restart;
    size_t served;  // bytes the server's file holds; the piece (or limit) is 1,000
    bool ok;
  };
  const Case cases[] = {
      {true, 0, 5000, false}, {true, 600, 5000, false}, {true, 0, 1000, true}, {true, 0, 1001, false},
      {false, 0, 5000, false}, {false, 600, 5000, false}, {false, 0, 1000, true}, {false, 0, 1001, false},
  };
  constexpr uint64_t kPiece = 1000;
  const std::string after = RandomBytes(3000, 21);  // what follows the piece in the target file
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.parallel ? "shared file" : "local file") + ", restart " +
                 std::to_string(c.restart) + ", " + std::to_string(c.served) + " bytes served");
    FakeFtpOptions options;
    options.file = RandomBytes(c.served, 22);
    FakeFtpServer server(options);
    CFtpClient client;
    Connect(client, server);
    client.SetRestartOffset(c.restart);
    const int type = c.restart != 0 ? kFtpDownloadResume : kFtpDownload;
    bool ok = false;
    if (c.parallel) {
      const std::string before = options.file.substr(0, static_cast<size_t>(c.restart));
      const std::string rest(kPiece - before.size(), '\0');
      ASSERT_TRUE(vesk::test::WriteFile(Local("target"), before + rest + after));
      CFileWriter writer;
      ASSERT_TRUE(writer.Open(Local("target")));
      client.SetExpectedSize(c.served);
      ok = client.FtpXferParallel(&writer, "ab_piece", type, kPiece, 0, 5, 0, false);
      writer.Close();
      const std::string target = vesk::test::ReadFile(Local("target"));
      ASSERT_EQ(target.size(), kPiece + after.size());
      EXPECT_EQ(target.substr(kPiece), after);
      EXPECT_EQ(target.substr(0, client.BytesDone()), options.file.substr(0, client.BytesDone()));
    } else {
      const std::string head = options.file.substr(0, static_cast<size_t>(c.restart));
      ASSERT_TRUE(vesk::test::WriteFile(Local("piece"), head));
      client.SetDownloadLimit(kPiece);
      ok = client.FtpXfer(Local("piece"), "ab_piece", type, 5, 0, false);
      const std::string piece = vesk::test::ReadFile(Local("piece"));
      EXPECT_LE(piece.size(), kPiece);
      EXPECT_EQ(piece, options.file.substr(0, piece.size()));
      EXPECT_EQ(piece.size(), client.BytesDone());
    }
    EXPECT_EQ(ok, c.ok);
    EXPECT_LE(client.BytesDone(), kPiece);
    const std::string text = client.ErrorText();
    if (!c.ok) {
      // A hard failure for the worker: none of the texts it counts as a slow transfer.
      EXPECT_EQ(text.rfind("Too much data:", 0), 0u) << text;
      EXPECT_EQ(text.substr(text.size() - 5), "/1000") << text;
      for (const char* soft : {"none res:", "m_plFile Write", "Speed is slow"})
        EXPECT_EQ(text.find(soft), std::string::npos) << text;
      EXPECT_EQ(client.Outcome(), TransferOutcome::kTooMuch) << text;
    }
    client.SendQuit();
    // The limit stays with the client, also across ResetControl, until changed.
    client.ResetControl();
    EXPECT_EQ(client.DownloadLimit(), c.parallel ? 0u : kPiece);
  }
}

TEST_F(FtpTransfer, SharedDownloadWithoutWriterOrWithAFailingWriter) {
  FakeFtpOptions options;
  options.file = RandomBytes(50000);
  FakeFtpServer server(options);
  CFtpClient client;
  Connect(client, server);
  EXPECT_FALSE(client.FtpXferParallel(nullptr, "ab_piece", kFtpDownload, 50000, 0, 5, 0, false));
  CFileWriter closed;  // never opened: every write fails
  EXPECT_FALSE(client.FtpXferParallel(&closed, "ab_piece", kFtpDownload, 50000, 0, 5, 0, false));
  EXPECT_EQ(client.ErrorText().rfind("none res:m_plFile Write", 0), 0u) << client.ErrorText();
  EXPECT_EQ(client.Outcome(), TransferOutcome::kWriteFailed);
}

TEST_F(FtpTransfer, ResetControlEndsAConnectionLeftOpen) {
  FakeFtpServer server(FakeFtpOptions{});
  CFtpClient client;
  Connect(client, server);
  client.ResetControl();
  EXPECT_TRUE(server.WaitClosedSessions(1));
  EXPECT_EQ(client.Control()->m_nSocket, 0);
  // The same client connects again afterwards.
  Connect(client, server);
}

}  // namespace
