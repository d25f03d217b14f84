// The local Corvane service fixture: storage servers on their own addresses, a published file whose pieces
// come back over FTP (and HTTP from a dak server), a storage server stopped and started again with a fault,
// and the library's environment set for the stack's life only.
#include "support/corvane_stack.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "support/environment.h"
#include "transfer/ftp_client.h"
#include "transfer/http_piece_transfer.h"
#include "vesk/vesk.h"

namespace {

using vesk::test::CorvaneStack;
using vesk::test::PublishedFile;
using vesk::test::PublishedPiece;
using vesk::test::ReadFile;

// A file of 300,001 bytes: 2 chunks of 5 data pieces of 30,001 bytes (the last one 29,992).
vesk::test::StackOptions Servers(std::vector<std::string> types) {
  vesk::test::StackOptions options;
  options.types = std::move(types);
  return options;
}

vesk::test::PublishOptions Pieces(int64_t pieceSize, const std::string& placement = "round-robin") {
  vesk::test::PublishOptions options;
  options.pieceSize = pieceSize;
  options.placement = placement;
  return options;
}

std::string WriteSample(const CorvaneStack& stack, std::string* content) {
  const std::string path = stack.WorkDir() + "/movie.bin";
  *content = vesk::test::RandomBytes(300001, 11);
  EXPECT_TRUE(vesk::test::WriteFile(path, *content));
  return path;
}

// The piece's bytes as FTP server k serves them, or "" with a test failure.
std::string FetchOverFtp(const CorvaneStack& stack, int k, const std::string& name) {
  CFtpClient client;
  const std::string local = stack.WorkDir() + "/" + name;
  const bool fetched =
      client.ConnectWatch(stack.ServerAddress(k), static_cast<uint16_t>(stack.FtpPort(k)), 5) &&
      client.LoginUser(stack.ServerUser(k), stack.ServerPassword(k)) && client.ChangeDir(name.substr(0, 2)) &&
      client.FtpXfer(local, name, kFtpDownload, 5, 2097152, false);
  EXPECT_TRUE(fetched) << client.ErrorText();
  client.SendQuit();
  return fetched ? ReadFile(local) : std::string();
}

uint64_t Offset(const PublishedFile& file, const PublishedPiece& piece) {
  return (static_cast<uint64_t>(piece.chunk - 1) * file.raids + piece.order - 1) * file.pieceSize;
}

TEST(CorvaneStack, PublishedPiecesComeBackOverFtpAndTheLibraryLogsIn) {
  CorvaneStack stack;
  ASSERT_TRUE(stack.Start()) << stack.Error();
  ASSERT_EQ(stack.Count(), 3);
  const std::string block = stack.ServerAddress(0).substr(0, stack.ServerAddress(0).rfind('.') + 1);
  for (int k = 0; k < 3; ++k) EXPECT_EQ(stack.ServerAddress(k), block + std::to_string(10 + k));

  std::string content;
  PublishedFile file;
  const int64_t fileNo = stack.Publish(WriteSample(stack, &content), Pieces(50000), &file);
  ASSERT_GT(fileNo, 0);
  ASSERT_EQ((std::vector<uint64_t>{static_cast<uint64_t>(file.chunks), static_cast<uint64_t>(file.raids),
                                   file.pieceSize}),
            (std::vector<uint64_t>{2, 5, 30001}));
  ASSERT_EQ(file.pieces.size(), 12u);

  // Two data pieces from two different servers: the last (short) one and one before it.
  for (const auto& [chunk, order] : {std::pair{2, 5}, std::pair{2, 4}}) {
    const PublishedPiece* piece = file.Find(chunk, order);
    ASSERT_NE(piece, nullptr);
    ASSERT_EQ(piece->servers.size(), 1u);
    EXPECT_EQ(FetchOverFtp(stack, piece->servers[0], piece->name),
              content.substr(Offset(file, *piece), piece->size));
    const std::vector<std::string> commands = stack.Commands(piece->servers[0]);
    EXPECT_NE(std::find(commands.begin(), commands.end(), "RETR " + piece->name), commands.end());
  }
  EXPECT_EQ(file.Find(2, 5)->size, 300001u - 9 * 30001u);

  // The description the library will be given names the pieces and their servers.
  const std::string described = stack.Admin("GET", "/_admin/file?nFileNo=" + std::to_string(fileNo));
  EXPECT_NE(described.find(file.Find(1, 0)->hash), std::string::npos);
  EXPECT_NE(described.find(stack.ServerAddress(2)), std::string::npos);

  // The library's settings point at the stack.
  EXPECT_EQ(Vesk_Login(CorvaneStack::kUser, CorvaneStack::kPassword), 1);
  Vesk_Close();
  const std::vector<std::string> logins = stack.RequestTargets("/member/login_act.php");
  EXPECT_EQ(logins.size(), 1u);
}

TEST(CorvaneStack, AStoppedServerComesBackOnItsAddressWithAFault) {
  CorvaneStack stack(Servers({"wem", "zor"}));
  ASSERT_TRUE(stack.Start()) << stack.Error();
  std::string content;
  PublishedFile file;
  ASSERT_GT(stack.Publish(WriteSample(stack, &content), Pieces(50000, "all"), &file), 0);
  const PublishedPiece& piece = *file.Find(1, 1);
  const int port = stack.FtpPort(1);

  stack.StopServer(1);
  EXPECT_FALSE(stack.ServerRunning(1));
  CFtpClient refused;
  EXPECT_FALSE(refused.ConnectWatch(stack.ServerAddress(1), static_cast<uint16_t>(port), 2));

  ASSERT_TRUE(stack.StartServer(1, {"--retr-missing"}));
  EXPECT_EQ(stack.FtpPort(1), port);
  CFtpClient client;
  ASSERT_TRUE(client.ConnectWatch(stack.ServerAddress(1), static_cast<uint16_t>(port), 5)) << client.ErrorText();
  ASSERT_TRUE(client.LoginUser(stack.ServerUser(1), stack.ServerPassword(1)));
  ASSERT_TRUE(client.ChangeDir(piece.name.substr(0, 2)));
  EXPECT_FALSE(client.FtpXfer(stack.WorkDir() + "/missing", piece.name, kFtpDownload, 5, 2097152, false));
  client.SendQuit();

  ASSERT_TRUE(stack.RestartServer(1, {}));
  EXPECT_EQ(FetchOverFtp(stack, 1, piece.name), content.substr(0, piece.size));
}

TEST(CorvaneStack, DakServerServesPiecesOverHttp) {
  CorvaneStack stack(Servers({"dak"}));
  ASSERT_TRUE(stack.Start()) << stack.Error();
  if (!stack.HasHttp()) GTEST_SKIP() << "port 80 needs root";
  std::string content;
  PublishedFile file;
  ASSERT_GT(stack.Publish(WriteSample(stack, &content), Pieces(50000), &file), 0);
  const PublishedPiece& piece = *file.Find(1, 2);
  CHttpPieceTransfer http;
  const std::string local = stack.WorkDir() + "/" + piece.name;
  ASSERT_TRUE(http.DownloadToFile(local,
                                  "http://" + stack.ServerAddress(0) + "/" + piece.name.substr(0, 2) + "/" +
                                      piece.name,
                                  "", "", 0, 0))
      << http.GetErrorText();
  EXPECT_EQ(ReadFile(local), content.substr(Offset(file, piece), piece.size));
}

// Two stacks at once take different address blocks; the environment is the stack's while it lives.
TEST(CorvaneStack, StacksSideBySideAndTheEnvironmentPutBack) {
  vesk::test::SavedEnvironment port("VESK_CONTROL_PORT");
  port.Set("1234");
  {
    CorvaneStack first(Servers({"dak"}));
    CorvaneStack second(Servers({"dak"}));
    ASSERT_TRUE(first.Start()) << first.Error();
    ASSERT_TRUE(second.Start()) << second.Error();
    EXPECT_NE(first.ServerAddress(0), second.ServerAddress(0));
    EXPECT_EQ(first.HasHttp(), second.HasHttp());
    EXPECT_EQ(std::string(getenv("VESK_CONTROL_PORT")), std::to_string(second.ControlPort()));
  }
  EXPECT_EQ(std::string(getenv("VESK_CONTROL_PORT")), "1234");
}

}  // namespace
