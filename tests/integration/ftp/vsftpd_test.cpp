// CFtpClient against Debian's vsftpd (scripts/vsftpd-fixture: a loopback port, a local user, a chroot):
// downloads, resumed downloads, uploads with REST and the SIZE check, renames and deletions. Needs root to set the server up.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "platform/paths.h"
#include "support/server_process.h"
#include "transfer/file_writer.h"
#include "transfer/ftp_client.h"

namespace {

using vesk::test::RandomBytes;
using vesk::test::ReadFile;
using vesk::test::WriteFile;

// Repeats the piece transfers of CFtpClient against a real vsftpd, which a script sets up and
// takes down around one test. The steps run in order on one server and build on each other: the
// upload step leaves ab_up on the server and ab_part in the work folder, and the rename step uses
// both. Each step has a client of its own, and results are checked through the client's counters
// and by reading the served folder directly.
constexpr const char* kUser = "veskclient";
constexpr const char* kPassword = "pw-vsftpd-client";

class Vsftpd {
 public:
  // Port 0 leaves the choice of a port to the script's side, and the one in use is read back from
  // its output. The state folder is kept because the stop command needs the same one.
  bool Start(const std::string& root, const std::string& state) {
    m_state = state;
    const bool ready = m_process.Start({vesk::test::SourcePath("scripts/vsftpd-fixture"), "start", "--port", "0",
                                        "--root", root, "--user", kUser, "--password", kPassword, "--state",
                                        state},
                                       60000);
    m_port = static_cast<uint16_t>(m_process.IntValue("port"));
    // Set even when the start failed, so that the destructor still runs the stop command for
    // whatever the script had set up by then.
    m_started = true;
    return ready && m_port != 0;
  }
  ~Vsftpd() {
    if (!m_started) return;
    // The quotes keep a path with spaces in one piece for the shell.
    const std::string command =
        "'" + vesk::test::SourcePath("scripts/vsftpd-fixture") + "' stop --state '" + m_state + "'";
    // A destructor has no result to return, so a failed stop is recorded as a test failure.
    if (std::system(command.c_str()) != 0) ADD_FAILURE() << "vsftpd-fixture stop failed";
  }
  uint16_t Port() const { return m_port; }

 private:
  vesk::test::ServerProcess m_process;
  std::string m_state;
  uint16_t m_port = 0;
  bool m_started = false;
};

void Open(CFtpClient& client, uint16_t port) {
  ASSERT_TRUE(client.ConnectWatch("127.0.0.1", port, 5)) << client.ErrorText();
  ASSERT_TRUE(client.LoginUser(kUser, kPassword)) << client.ErrorText();
  ASSERT_TRUE(client.IsLoggedIn());
  ASSERT_TRUE(client.ChangeDir("ab")) << client.ErrorText();
}

// One test, one server: the fixture sets up a system user, which parallel test processes must not share.
TEST(Vsftpd, DownloadsAndUploadsWithRestAndSize) {
  if (geteuid() != 0) GTEST_SKIP() << "setting up vsftpd (a local user and a chroot) needs root";
  const std::string root = vesk::test::MakeTempFolder("vesk-vsftpd-root");
  const std::string state = vesk::test::MakeTempFolder("vesk-vsftpd-state");
  const std::string work = vesk::test::MakeTempFolder("vesk-vsftpd-work");
  // Declared before the server, whose block ends first. The stop command therefore still finds its
  // state folder, and the folders go also when an ASSERT leaves the test early.
  struct Cleanup {
    std::vector<std::string> folders;
    ~Cleanup() {
      for (const std::string& folder : folders) vesk::test::RemoveTree(folder);
    }
  } cleanup{{root, state, work}};
  ASSERT_TRUE(vesk::platform::CreateDirectory(root + "/ab"));
  const std::string piece = RandomBytes(5000000, 11);
  ASSERT_TRUE(WriteFile(root + "/ab/ab_piece", piece));
  {
    Vsftpd server;
    ASSERT_TRUE(server.Start(root, state));

    // Shared-file download at an offset, with the size the server reports.
    {
      CFtpClient client;
      Open(client, server.Port());
      int64_t size = 0;
      ASSERT_TRUE(client.QueryRemoteSize("ab_piece", &size)) << client.ErrorText();
      EXPECT_EQ(size, static_cast<int64_t>(piece.size()));
      client.SetExpectedSize(static_cast<uint64_t>(size));
      CFileWriter writer;
      ASSERT_TRUE(writer.Open(work + "/target"));
      // Written at position 512, so the target ends up with 512 zero bytes and 5,000,000 piece
      // bytes, 5,000,512 in all.
      ASSERT_TRUE(
          client.FtpXferParallel(&writer, "ab_piece", kFtpDownload, piece.size(), 512, 5, 2097152, true))
          << client.ErrorText();
      EXPECT_EQ(client.BytesDone(), piece.size());
      EXPECT_TRUE(client.SendQuit());
      writer.Close();
      EXPECT_EQ(ReadFile(work + "/target"), std::string(512, '\0') + piece);
    }
    // Local-file download resumed from 1,000,000 bytes.
    {
      CFtpClient client;
      Open(client, server.Port());
      ASSERT_TRUE(WriteFile(work + "/local", piece.substr(0, 1000000)));
      client.SetRestartOffset(1000000);
      ASSERT_TRUE(client.FtpXfer(work + "/local", "ab_piece", kFtpDownloadResume, 5, 2097152, false))
          << client.ErrorText();
      // The total includes the 1,000,000 bytes that were there before; 4,000,000 came over the
      // connection.
      EXPECT_EQ(client.BytesDone(), piece.size());
      EXPECT_EQ(ReadFile(work + "/local"), piece);
      client.SendQuit();
    }
    // Upload of a part, SIZE after it, then the rest with REST, and SIZE again.
    {
      const std::string content = RandomBytes(3000000, 12);
      ASSERT_TRUE(WriteFile(work + "/ab_up", content));
      ASSERT_TRUE(WriteFile(work + "/ab_part", content.substr(0, 1234567)));
      CFtpClient client;
      Open(client, server.Port());
      ASSERT_TRUE(client.FtpXfer(work + "/ab_part", "ab_up", kFtpUpload, 5, 2097152, false))
          << client.ErrorText();
      int64_t size = 0;
      ASSERT_TRUE(client.QueryRemoteSize("ab_up", &size)) << client.ErrorText();
      EXPECT_EQ(size, 1234567);
      client.SendQuit();
      client.ResetControl();
      Open(client, server.Port());
      // The offset is the size the server reported, 1,234,567, so 1,765,433 bytes of the whole
      // local file are left to send.
      client.SetRestartOffset(size);
      ASSERT_TRUE(client.FtpXfer(work + "/ab_up", "ab_up", kFtpUploadResume, 5, 2097152, false))
          << client.ErrorText();
      EXPECT_EQ(client.BytesDone(), content.size());
      ASSERT_TRUE(client.QueryRemoteSize("ab_up", &size)) << client.ErrorText();
      EXPECT_EQ(size, static_cast<int64_t>(content.size()));
      client.SendQuit();
      EXPECT_EQ(ReadFile(root + "/ab/ab_up"), content);
    }
    // Renamed onto an existing piece's name, which then holds the new bytes whole; a leftover deleted.
    {
      CFtpClient client;
      Open(client, server.Port());
      // The old piece has 5,000,000 bytes and ab_up 3,000,000, so any rest of the old one would
      // show in the comparison. From here on ab_piece no longer matches the variable piece.
      ASSERT_TRUE(client.Rename("ab_up", "ab_piece")) << client.ErrorText();
      EXPECT_EQ(ReadFile(root + "/ab/ab_piece"), ReadFile(work + "/ab_up"));
      ASSERT_TRUE(client.FtpXfer(work + "/ab_part", "ab_left", kFtpUpload, 5, 2097152, false))
          << client.ErrorText();
      EXPECT_TRUE(client.Delete("ab_left")) << client.ErrorText();
      EXPECT_FALSE(client.Delete("ab_left"));
      // The name was deleted just before, so the rename must fail, and ab_piece must keep the
      // uploaded bytes.
      EXPECT_FALSE(client.Rename("ab_left", "ab_piece"));
      client.SendQuit();
      EXPECT_EQ(ReadFile(root + "/ab/ab_piece"), ReadFile(work + "/ab_up"));
    }
  }
}

}  // namespace
