// CFtpClient against the local storage server (devstack/storage_server.py, pyftpdlib), in the order the
// piece workers use it, with the server's fault modes.
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "platform/file.h"
#include "platform/paths.h"
#include "support/server_process.h"
#include "transfer/file_writer.h"
#include "transfer/ftp_client.h"

namespace {

using Clock = std::chrono::steady_clock;
using vesk::test::RandomBytes;
using vesk::test::ReadFile;
using vesk::test::WriteFile;

// Runs CFtpClient against a server process on the loopback address and compares three things: what
// the client reports, which bytes end up in the served or the work folder, and which commands the
// server logged. A test starts the server with the fault switches it needs, puts pieces into
// folder ab of the served root, and opens the client by connecting, logging in and changing to ab.
// StartServer must come before a connection, because it sets the port. A transfer uses a
// CFileWriter at an offset or a local path, and an interrupted one goes on once the restart offset
// is set and a resume mode is passed.
constexpr const char* kUser = "piece";
constexpr const char* kPassword = "pw-storage";

class StorageServer : public ::testing::Test {
 protected:
  // The folder ab has to exist up front: Piece writes into it and Open changes to it.
  void SetUp() override {
    m_root = vesk::test::MakeTempFolder("ftp-it-root");
    m_work = vesk::test::MakeTempFolder("ftp-it-work");
    ASSERT_FALSE(m_root.empty());
    ASSERT_TRUE(vesk::platform::CreateDirectory(m_root + "/ab"));
  }
  // The server is stopped first, so that it no longer runs when its root and the folder of its
  // command log are removed.
  void TearDown() override {
    m_server.Stop();
    vesk::test::RemoveTree(m_root);
    vesk::test::RemoveTree(m_work);
  }

  // Deletes the earlier log first, so that Commands() holds just what this server received when a
  // test starts several in turn. No port is passed in; the server reports the one it listens on,
  // and 0 counts as a failed start.
  void StartServer(const std::vector<std::string>& faults = {}) {
    vesk::platform::DeleteFile(m_work + "/commands.log");
    std::vector<std::string> argv = {vesk::test::kPython, vesk::test::SourcePath("devstack/storage_server.py"),
                                     "--root", m_root, "--user", kUser, "--password", kPassword,
                                     "--command-log", m_work + "/commands.log"};
    argv.insert(argv.end(), faults.begin(), faults.end());
    ASSERT_TRUE(m_server.Start(argv)) << m_server.Output();
    m_port = static_cast<uint16_t>(m_server.IntValue("port"));
    ASSERT_NE(m_port, 0);
  }

  // Puts a piece on the server under ab/name.
  std::string Piece(const std::string& name, size_t size, unsigned seed = 1) {
    const std::string bytes = RandomBytes(size, seed);
    EXPECT_TRUE(WriteFile(m_root + "/ab/" + name, bytes));
    return bytes;
  }

  // A failed ASSERT leaves only this helper, as usual in GoogleTest, and the calling test runs on.
  // IsLoggedIn is checked besides LoginUser because a login can succeed without it, as the
  // --user-only case shows.
  void Open(CFtpClient& client) {
    ASSERT_TRUE(client.ConnectWatch("127.0.0.1", m_port, 5)) << client.ErrorText();
    ASSERT_TRUE(client.LoginUser(kUser, kPassword)) << client.ErrorText();
    ASSERT_TRUE(client.IsLoggedIn());
    ASSERT_TRUE(client.ChangeDir("ab")) << client.ErrorText();
  }

  // The commands the server received, one per line.
  std::vector<std::string> Commands() const {
    std::vector<std::string> lines;
    std::istringstream in(ReadFile(m_work + "/commands.log"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // Matches a whole log line, so "REST 1000" is not found in a line "REST 10000".
  bool Received(const std::string& command) const {
    const auto lines = Commands();
    return std::find(lines.begin(), lines.end(), command) != lines.end();
  }

  vesk::test::ServerProcess m_server;
  std::string m_root, m_work;
  uint16_t m_port = 0;
};

TEST_F(StorageServer, PieceDownloadIntoTheSharedFileAndIntoALocalFile) {
  StartServer();
  const std::string piece = Piece("ab_data", 3000000);
  CFileWriter writer;
  ASSERT_TRUE(writer.Open(m_work + "/target"));
  CFtpClient client;
  Open(client);
  int64_t size = 0;
  ASSERT_TRUE(client.QueryRemoteSize("ab_data", &size));
  EXPECT_EQ(size, 3000000);
  client.SetExpectedSize(static_cast<uint64_t>(size));
  client.SetPatienceLevel(2);
  client.SetRestartOffset(0);
  // The piece goes to position 1000 of the shared file, not to its start. The file then holds 1000
  // zero bytes and 3,000,000 piece bytes, 3,001,000 in all, while BytesDone counts the piece
  // alone.
  ASSERT_TRUE(client.FtpXferParallel(&writer, "ab_data", kFtpDownload, piece.size(), 1000, 5, 2097152, true))
      << client.ErrorText();
  EXPECT_EQ(client.BytesDone(), piece.size());
  EXPECT_TRUE(client.SendQuit());
  writer.Close();
  EXPECT_EQ(ReadFile(m_work + "/target"), std::string(1000, '\0') + piece);

  client.ResetControl();
  Open(client);
  ASSERT_TRUE(client.FtpXfer(m_work + "/local", "ab_data", kFtpDownload, 5, 2097152, false))
      << client.ErrorText();
  EXPECT_EQ(ReadFile(m_work + "/local"), piece);
  client.SendQuit();
  EXPECT_TRUE(Received("RETR ab_data"));
  EXPECT_TRUE(Received("TYPE I"));
  EXPECT_TRUE(Received("CWD ab"));
}

TEST_F(StorageServer, EarlyCloseIsResumedWithRest) {
  StartServer({"--retr-close-after", "60000", "--retr-fault-times", "1"});
  const std::string piece = Piece("ab_data", 100000);
  CFileWriter writer;
  ASSERT_TRUE(writer.Open(m_work + "/target"));
  CFtpClient client;
  Open(client);
  client.SetExpectedSize(piece.size());
  // The transfer returns true although just 60,000 of 100,000 bytes came. A caller therefore can't
  // take true for a whole piece and has to compare BytesDone with the expected size.
  EXPECT_TRUE(client.FtpXferParallel(&writer, "ab_data", kFtpDownload, piece.size(), 0, 5, 2097152, false));
  EXPECT_EQ(client.ErrorText(), "Size is Zero");
  ASSERT_EQ(client.BytesDone(), 60000u);
  client.SendQuit();

  // The worker's second attempt: connect again and resume from the position reached.
  const uint64_t position = client.BytesDone();
  Open(client);
  // The offset becomes the server's REST 60000, so the remaining 40,000 bytes follow. BytesDone
  // counts from the start of the piece and ends at 100,000, not 40,000. The writer stays open
  // across both attempts and keeps the first part.
  client.SetRestartOffset(static_cast<int64_t>(position));
  ASSERT_TRUE(
      client.FtpXferParallel(&writer, "ab_data", kFtpDownloadResume, piece.size(), 0, 5, 2097152, false))
      << client.ErrorText();
  EXPECT_EQ(client.BytesDone(), piece.size());
  client.SendQuit();
  writer.Close();
  EXPECT_EQ(ReadFile(m_work + "/target"), piece);
  EXPECT_TRUE(Received("REST 60000"));
}

TEST_F(StorageServer, ResumeIntoALocalFileAppends) {
  StartServer();
  const std::string piece = Piece("ab_sum_c", 50000, 2);
  ASSERT_TRUE(WriteFile(m_work + "/local", piece.substr(0, 1000)));
  CFtpClient client;
  Open(client);
  client.SetRestartOffset(1000);
  // The local file already holds the first 1000 bytes. The resume mode must keep them and add the
  // other 49,000; starting the file afresh would lose the beginning, and the comparison with the
  // piece would fail.
  ASSERT_TRUE(client.FtpXfer(m_work + "/local", "ab_sum_c", kFtpDownloadResume, 5, 2097152, false))
      << client.ErrorText();
  EXPECT_EQ(client.BytesDone(), 50000u);
  EXPECT_EQ(ReadFile(m_work + "/local"), piece);
  EXPECT_TRUE(Received("REST 1000"));
}

TEST_F(StorageServer, UploadSizeCheckAndResumedUpload) {
  StartServer();
  const std::string content = RandomBytes(500000, 3);
  ASSERT_TRUE(WriteFile(m_work + "/ab_up", content));
  ASSERT_TRUE(WriteFile(m_work + "/ab_part", content.substr(0, 200000)));
  CFtpClient client;
  Open(client);
  // A store cut short leaves part of the piece; the store reads its own final reply, so SIZE gets its own.
  ASSERT_TRUE(client.FtpXfer(m_work + "/ab_part", "ab_up", kFtpUpload, 5, 2097152, false))
      << client.ErrorText();
  int64_t size = 0;
  ASSERT_TRUE(client.QueryRemoteSize("ab_up", &size)) << client.ErrorText();
  EXPECT_EQ(size, 200000);
  client.SendQuit();

  Open(client);
  client.SetRestartOffset(size);
  // The local file is now the whole content, so the client has to skip its first 200,000 bytes and
  // send the last 300,000. Sending from the beginning after REST 200000 would leave 700,000 bytes
  // on the server.
  ASSERT_TRUE(client.FtpXfer(m_work + "/ab_up", "ab_up", kFtpUploadResume, 5, 2097152, false))
      << client.ErrorText();
  EXPECT_EQ(client.BytesDone(), content.size());
  ASSERT_TRUE(client.QueryRemoteSize("ab_up", &size));
  EXPECT_EQ(size, static_cast<int64_t>(content.size()));
  client.SendQuit();
  EXPECT_EQ(ReadFile(m_root + "/ab/ab_up"), content);
  EXPECT_TRUE(Received("REST 200000"));
}

// The safe store of a piece: under a name of its own, resumed under that name, checked, and renamed onto
// the piece's name, which until then keeps the piece already there; a store given up is deleted.
TEST_F(StorageServer, StoreUnderItsOwnNameResumedCheckedAndRenamedOntoThePiece) {
  StartServer();
  // The old piece and the new content differ in seed and size, so each later read of ab_piece
  // tells which of the two is in place.
  const std::string old = Piece("ab_piece", 300000, 4);
  const std::string content = RandomBytes(500000, 5);
  ASSERT_TRUE(WriteFile(m_work + "/ab_up", content));
  ASSERT_TRUE(WriteFile(m_work + "/ab_part", content.substr(0, 200000)));
  CFtpClient client;
  Open(client);
  ASSERT_TRUE(client.FtpXfer(m_work + "/ab_part", "ab_piece.job1", kFtpUpload, 5, 2097152, false))
      << client.ErrorText();
  client.SendQuit();
  EXPECT_EQ(ReadFile(m_root + "/ab/ab_piece"), old);

  Open(client);
  int64_t size = 0;
  ASSERT_TRUE(client.QueryRemoteSize("ab_piece.job1", &size)) << client.ErrorText();
  ASSERT_EQ(size, 200000);
  client.SetRestartOffset(size);
  ASSERT_TRUE(client.FtpXfer(m_work + "/ab_up", "ab_piece.job1", kFtpUploadResume, 5, 2097152, false))
      << client.ErrorText();
  ASSERT_TRUE(client.QueryRemoteSize("ab_piece.job1", &size)) << client.ErrorText();
  EXPECT_EQ(size, static_cast<int64_t>(content.size()));
  EXPECT_EQ(ReadFile(m_root + "/ab/ab_piece"), old);
  // The rename comes only after SIZE has confirmed all 500,000 bytes, and it replaces the
  // 300,000-byte piece in one step. The temporary name is then gone, which FileSize shows with a
  // negative result.
  ASSERT_TRUE(client.Rename("ab_piece.job1", "ab_piece")) << client.ErrorText();
  EXPECT_EQ(ReadFile(m_root + "/ab/ab_piece"), content);
  EXPECT_LT(vesk::platform::FileSize(m_root + "/ab/ab_piece.job1"), 0);

  // A store given up: its file is deleted; a second delete is refused.
  client.SetRestartOffset(0);
  // This client last resumed at 200,000, so its offset was put back to 0 before a store that
  // begins a new file.
  ASSERT_TRUE(client.FtpXfer(m_work + "/ab_part", "ab_piece.job2", kFtpUpload, 5, 2097152, false))
      << client.ErrorText();
  EXPECT_TRUE(client.Delete("ab_piece.job2")) << client.ErrorText();
  EXPECT_FALSE(client.Delete("ab_piece.job2"));
  EXPECT_EQ(client.ErrorText().substr(0, 3), "550");
  // The source no longer exists, so the rename has to fail and leave the piece under the target
  // name as it was.
  EXPECT_FALSE(client.Rename("ab_piece.job2", "ab_piece"));
  EXPECT_EQ(ReadFile(m_root + "/ab/ab_piece"), content);
  client.SendQuit();
  EXPECT_TRUE(Received("REST 200000"));
}

TEST_F(StorageServer, GreetingsAndLogins) {
  {
    StartServer({"--multiline-greeting"});
    CFtpClient client;
    Open(client);
    client.SendQuit();
    m_server.Stop();
  }
  {
    StartServer({"--user-only"});
    CFtpClient client;
    ASSERT_TRUE(client.ConnectWatch("127.0.0.1", m_port, 5));
    // The server accepts the user name alone, so LoginUser succeeds without sending PASS and
    // IsLoggedIn stays false. The fixture's Open can't be used here, since it requires IsLoggedIn.
    EXPECT_TRUE(client.LoginUser(kUser, kPassword));
    EXPECT_FALSE(client.IsLoggedIn());
    client.SendQuit();
    m_server.Stop();
    EXPECT_FALSE(Received(std::string("PASS ") + kPassword));
  }
  {
    StartServer({"--refuse-login"});
    CFtpClient client;
    ASSERT_TRUE(client.ConnectWatch("127.0.0.1", m_port, 5));
    EXPECT_FALSE(client.LoginUser(kUser, kPassword));
    EXPECT_EQ(client.ErrorText().substr(0, 3), "530");
    client.SendQuit();
    m_server.Stop();
  }
  {
    StartServer({"--no-greeting"});
    CFtpClient client;
    const auto start = Clock::now();
    // The limit passed is 1 instead of the usual 5. With no greeting coming, the call has to end
    // by itself with the timeout text, and in less than 2.6 seconds.
    EXPECT_FALSE(client.ConnectWatch("127.0.0.1", m_port, 1));
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 2.6);
    EXPECT_EQ(client.ErrorText(), "Connect Timeout!");
  }
}

TEST_F(StorageServer, PasvNamingAnotherAddressStillReachesTheServer) {
  StartServer({"--pasv-address", "10.0.0.5"});
  const std::string piece = Piece("ab_data", 70000);
  CFtpClient client;
  Open(client);
  // The PASV reply names an address where this server is not listening. The download can succeed
  // only if the client opens its data connection elsewhere than the reply says.
  ASSERT_TRUE(client.FtpXfer(m_work + "/local", "ab_data", kFtpDownload, 5, 2097152, false))
      << client.ErrorText();
  EXPECT_EQ(ReadFile(m_work + "/local"), piece);
}

TEST_F(StorageServer, RefusedRestAndMissingPieceAndBrokenSize) {
  StartServer({"--refuse-rest", "--size-reply", "malformed"});
  Piece("ab_data", 10000);
  CFileWriter writer;
  ASSERT_TRUE(writer.Open(m_work + "/target"));
  CFtpClient client;
  Open(client);
  client.SetRestartOffset(5000);
  EXPECT_FALSE(client.FtpXferParallel(&writer, "ab_data", kFtpDownloadResume, 10000, 0, 5, 2097152, false));
  EXPECT_EQ(client.ErrorText(), "RunFtpXferParallelThread():nData is NULL");
  // Without the offset back at 0, the refused REST could fail this transfer too, and the 550 for
  // the absent piece would not be seen.
  client.SetRestartOffset(0);
  EXPECT_FALSE(client.FtpXfer(m_work + "/local", "ab_absent", kFtpDownload, 5, 2097152, false));
  EXPECT_EQ(client.ErrorText().substr(0, 3), "550");
  int64_t size = 0;
  EXPECT_FALSE(client.QueryRemoteSize("ab_data", &size));
  client.SendQuit();
  m_server.Stop();
  const auto lines = Commands();
  // QueryRemoteSize was called once, so two SIZE lines mean that it asks again after an unreadable
  // reply and gives up after the second.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "SIZE ab_data"), 2);
}

TEST_F(StorageServer, StalledPieceIsGivenUpWithWholeKilobytes) {
  StartServer({"--retr-stall-after", "150000"});
  const std::string piece = Piece("ab_data", 400000);
  CFileWriter writer;
  ASSERT_TRUE(writer.Open(m_work + "/target"));
  CFtpClient client;
  Open(client);
  client.SetExpectedSize(piece.size());
  const auto start = Clock::now();
  EXPECT_FALSE(client.FtpXferParallel(&writer, "ab_data", kFtpDownload, piece.size(), 0, 5, 2097152, false));
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  // The time covers the whole transfer call. The lower bound catches a client that gives up on a
  // stall too early, the upper one a client that hangs on.
  EXPECT_GE(elapsed, 8.9);
  EXPECT_LT(elapsed, 10.5);
  EXPECT_EQ(client.ErrorText(), "FtpXfer Timeout!");
  // The server stalls after 150,000 bytes, but progress is cut down to whole kilobytes: 150,000 /
  // 1024 is 146 and a rest of 496, and 146 * 1024 = 149,504.
  EXPECT_EQ(client.BytesDone(), 149504u);
  // Giving up the piece must leave the control connection usable, so that QUIT still goes through.
  EXPECT_TRUE(client.SendQuit());
}

TEST_F(StorageServer, InjectedCommandsNeverReachTheServer) {
  StartServer();
  Piece("ab_data", 1000);
  CFtpClient client;
  ASSERT_TRUE(client.ConnectWatch("127.0.0.1", m_port, 5));
  // FTP commands end at a line break, so one inside a user name, folder or piece name would turn
  // the rest into a command of its own. Each of these calls has to fail; the piece name below
  // carries a bare line feed.
  EXPECT_FALSE(client.LoginUser(std::string(kUser) + "\r\nDELE ab/ab_data", kPassword));
  Open(client);
  EXPECT_FALSE(client.ChangeDir("ab\r\nDELE ab_data"));
  int64_t size = 0;
  EXPECT_FALSE(client.QueryRemoteSize("x\nDELE ab_data", &size));
  client.SendQuit();
  m_server.Stop();
  // Searches within each line, so DELE would be found even as part of another command. The file
  // check after it shows that the piece was not deleted either.
  for (const std::string& line : Commands()) EXPECT_EQ(line.find("DELE"), std::string::npos) << line;
  EXPECT_TRUE(vesk::platform::FileExists(m_root + "/ab/ab_data"));
}

}  // namespace
