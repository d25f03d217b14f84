// CHttpPieceTransfer fetching pieces from the local storage server (devstack/storage_server.py --http-port),
// with the worker's URL form http://<server>/<first two characters>/<piece name>.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "support/server_process.h"
#include "transfer/file_writer.h"
#include "transfer/http_piece_transfer.h"

namespace {

using vesk::test::ReadFile;
using vesk::test::WriteFile;

// The first two characters name the folder under the server's root, so "ab" must match the folder
// made in SetUp. The digits after the underscore are the piece's size and must agree with
// kPieceSize.
constexpr const char* kPieceName = "ab5f0c2d9e_70000";
constexpr size_t kPieceSize = 70000;

std::string PieceBytes() {
  std::string bytes(kPieceSize, '\0');
  // The values run 5, 18, 31 and so on and repeat only after 241 bytes, so a block stored at the
  // wrong place shows in the comparison.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 13 + 5) % 241);
  return bytes;
}

// SetUp only lays out the files; each test starts the server itself, because the faults it wants
// are given on the server's command line.
class StorageServerPieceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    m_root = vesk::test::MakeTempFolder("vesk-storage-root");
    m_folder = vesk::test::MakeTempFolder("vesk-storage-test");
    ASSERT_FALSE(m_root.empty());
    ASSERT_FALSE(m_folder.empty());
    std::filesystem::create_directories(m_root + "/ab");
    ASSERT_TRUE(WriteFile(m_root + "/ab/" + kPieceName, PieceBytes()));
  }
  void TearDown() override {
    // The server stops before the folders go, as it serves from one and writes its command log
    // into the other.
    m_server.Stop();
    vesk::test::RemoveTree(m_root);
    vesk::test::RemoveTree(m_folder);
  }

  // Starts the storage server with the given faults; true once it listens.
  bool StartServer(const std::vector<std::string>& faults) {
    // Port 0 asks for any free port, so the real one has to be read from the server afterwards.
    // The faults go behind the fixed options.
    std::vector<std::string> argv = {vesk::test::kPython, vesk::test::SourcePath("devstack/storage_server.py"),
                                     "--root", m_root, "--user", "piece", "--password", "piece",
                                     "--http-port", "0", "--command-log", m_folder + "/commands.log"};
    argv.insert(argv.end(), faults.begin(), faults.end());
    // The order counts: the port is asked for only after a successful start.
    return m_server.Start(argv) && m_server.IntValue("http_port") > 0;
  }

  // The worker's piece URL: server address, the name's first two characters, the name.
  std::string PieceUrl(const std::string& name) const {
    const std::string server = "127.0.0.1:" + std::to_string(m_server.IntValue("http_port"));
    // For the piece above, the path becomes /ab/ab5f0c2d9e_70000. A longer result would be cut at
    // 511 characters, not written past the buffer; the names used here stay far below that.
    char url[512];
    std::snprintf(url, sizeof url, "http://%s/%s/%s", server.c_str(), name.substr(0, 2).c_str(), name.c_str());
    return url;
  }

  vesk::test::ServerProcess m_server;
  std::string m_root;
  std::string m_folder;
};

TEST_F(StorageServerPieceTest, FetchesAPieceIntoTheTargetAndIntoALocalFile) {
  ASSERT_TRUE(StartServer({}));
  const std::string piece = PieceBytes();

  const std::string target = m_folder + "/target";
  // The piece covers bytes 200,000 to 269,999, which leaves filler on both sides to show a stray
  // write.
  const std::string before(300000, 'T');
  ASSERT_TRUE(WriteFile(target, before));
  CFileWriter writer;
  ASSERT_TRUE(writer.Open(target));
  CHttpPieceTransfer http;
  ASSERT_TRUE(http.DownloadToShared(&writer, PieceUrl(kPieceName), "", "", 200000, 0)) << http.GetErrorText();
  EXPECT_EQ(http.ReceivedTotal(), kPieceSize);
  writer.Close();
  std::string expected = before;
  expected.replace(200000, kPieceSize, piece);
  EXPECT_EQ(ReadFile(target), expected);

  const std::string local = m_folder + "/" + kPieceName + "_c";
  // The same object now runs its second transfer, this time into a file that does not exist yet.
  ASSERT_TRUE(http.DownloadToFile(local, PieceUrl(kPieceName), "", "", 0, 0)) << http.GetErrorText();
  EXPECT_EQ(ReadFile(local), piece);

  // The server saw plain GETs of the piece's path.
  const std::string commands = ReadFile(m_folder + "/commands.log");
  // The protocol right behind the name shows that nothing, such as a query, was added to the path.
  EXPECT_NE(commands.find(std::string("GET /ab/") + kPieceName + " HTTP/1.1"), std::string::npos) << commands;
}

// A 404 with a 300-byte page is no piece: the transfer fails with the status and stores none of the page.
TEST_F(StorageServerPieceTest, MissingPieceWithA300BytePageFailsAndStoresNothing) {
  ASSERT_TRUE(StartServer({"--http-404-body", "300"}));
  const std::string target = m_folder + "/target";
  const std::string before(10000, 'T');
  ASSERT_TRUE(WriteFile(target, before));
  CFileWriter writer;
  ASSERT_TRUE(writer.Open(target));
  CHttpPieceTransfer http;
  // The page is exactly as long as this name's suffix says, so its length could not tell it from a
  // piece; only the status can.
  EXPECT_FALSE(http.DownloadToShared(&writer, PieceUrl("cd00000000_300"), "", "", 0, 0));
  EXPECT_EQ(http.GetErrorText(), "HTTP 404");
  EXPECT_EQ(http.ReceivedTotal(), 0u);
  writer.Close();
  EXPECT_EQ(ReadFile(target), before);

  const std::string local = m_folder + "/cd00000000_300_c";
  EXPECT_FALSE(http.DownloadToFile(local, PieceUrl("cd00000000_300"), "", "", 0, 0));
  EXPECT_EQ(http.GetErrorText(), "HTTP 404:inex:Read");
  EXPECT_EQ(http.ReceivedTotal(), 0u);
  EXPECT_EQ(ReadFile(local), "");
}

TEST_F(StorageServerPieceTest, StallAfterPartOfTheBodyEndsByTheReceiveTimeOut) {
  ASSERT_TRUE(StartServer({"--http-stall-after", "20000"}));
  const std::string local = m_folder + "/piece";
  CHttpPieceTransfer http;
  http.SetReceiveTimeoutMs(1000);
  EXPECT_FALSE(http.DownloadToFile(local, PieceUrl(kPieceName), "", "", 0, 0));
  const std::string error = http.GetErrorText();
  // The suffix is 10 characters long. The size check keeps the subtraction from wrapping around
  // when the text is shorter, and such a text then simply fails the comparison.
  EXPECT_EQ(error.substr(error.size() >= 10 ? error.size() - 10 : 0), ":inex:Read") << error;
  // 20,000 is four full blocks and 3,616 bytes, so the part of a block that arrived before the
  // stall is stored and counted as well.
  EXPECT_EQ(http.ReceivedTotal(), 20000u);
  EXPECT_EQ(ReadFile(local), PieceBytes().substr(0, 20000));
}

}  // namespace
