// Control connection of CFtpClient against a scripted loopback server: connect bounds, reply parsing,
// login, SIZE, QUIT, and refused command arguments.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "fake_ftp_server.h"
#include "ftp_client_test_peer.h"
#include "transfer/ftp_client.h"

namespace {

using vesk::test::BlockedListener;
using vesk::test::FakeFtpOptions;
using vesk::test::FakeFtpServer;
using Clock = std::chrono::steady_clock;

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Quits and waits until the server has read everything the client sent.
void QuitAndWait(CFtpClient& client, const FakeFtpServer& server) {
  client.SendQuit();
  server.WaitClosedSessions(1);
}

bool ConnectAndLogin(CFtpClient& client, const FakeFtpServer& server) {
  return client.ConnectWatch("127.0.0.1", server.Port(), 5) && client.LoginUser("user", "secret");
}

TEST(FtpConnect, MultiLineGreetingIsReadCompletely) {
  FakeFtpOptions options;
  options.greeting = "220-Welcome to the fake server\r\n220-second line\r\n 220 indented, not the end\r\n"
                     "220 ready\r\n";
  FakeFtpServer server(options);
  CFtpClient client;
  ASSERT_TRUE(client.ConnectWatch("127.0.0.1", server.Port(), 5)) << client.ErrorText();
  EXPECT_EQ(client.ReplyText(), "220 ready\n");
  // The next reply read belongs to USER, not to a left-over greeting line.
  ASSERT_TRUE(client.LoginUser("user", "secret"));
  EXPECT_TRUE(client.IsLoggedIn());
  EXPECT_EQ(client.ReplyText(), "230 logged in\n");
  EXPECT_TRUE(client.SendQuit());
}

TEST(FtpConnect, LineThatFillsTheWholeReplyBufferIsCutSafely) {
  // Exactly 256 bytes arrive before the line ends: the copy keeps room for its terminating NUL.
  FakeFtpOptions options;
  options.greeting = std::string(256, '2');
  options.greetingTail = "\r\n220 ready\r\n";
  FakeFtpServer server(options);
  CFtpClient client;
  // A line that does not fit is read as an empty line, which is no 2xx greeting.
  EXPECT_FALSE(client.ConnectWatch("127.0.0.1", server.Port(), 5));
  EXPECT_EQ(client.ReplyText(), "");
  EXPECT_EQ(client.Control()->m_nSocket, 0);
}

TEST(FtpLogin, ConnectionLostBeforeUserIsNoLogin) {
  FakeFtpServer server(FakeFtpOptions{});
  CFtpClient client;
  ASSERT_TRUE(client.ConnectWatch("127.0.0.1", server.Port(), 5));
  EXPECT_EQ(client.ReplyText(), "220 fake server ready\n");
  // Sending fails from now on; the greeting's 2xx must not count as the answer to USER.
  ::shutdown(client.Control()->m_nSocket, SHUT_WR);
  EXPECT_FALSE(client.LoginUser("user", "secret"));
  EXPECT_EQ(client.ErrorText(), "Broken pipe");
  EXPECT_FALSE(client.IsLoggedIn());
}

// A reply of 64 lines is read whole; one more line, or a flood that never ends, fails the step at once.
TEST(FtpReplyBound, MultiLineReplyIsBoundedToSixtyFourLines) {
  struct Case {
    int continuation;
    bool accepted;
  };
  for (const Case& c : {Case{63, true}, Case{64, false}, Case{100000, false}}) {
    SCOPED_TRACE(c.continuation);
    FakeFtpOptions options;
    options.greeting.clear();
    for (int i = 0; i < c.continuation; ++i)
      options.greeting += "220-line " + std::to_string(i) + std::string(150, '.') + "\r\n";
    options.greeting += "220 ready\r\n";
    FakeFtpServer server(options);
    CFtpClient client;
    const auto start = Clock::now();
    EXPECT_EQ(client.ConnectWatch("127.0.0.1", server.Port(), 5), c.accepted) << client.ErrorText();
    EXPECT_LT(SecondsSince(start), 2.0);
    if (c.accepted) {
      EXPECT_EQ(client.ReplyText(), "220 ready\n");
      // Nothing of the greeting is left to be taken for the answer to USER.
      EXPECT_TRUE(client.LoginUser("user", "secret"));
      EXPECT_EQ(client.ReplyText(), "230 logged in\n");
    } else {
      EXPECT_EQ(client.ErrorText(), "reply too long");
      EXPECT_EQ(client.Control()->m_nSocket, 0);
    }
  }
  // Continuation lines that start with the digit asked for never pass for the reply when the bound cuts it.
  FakeFtpOptions flood;
  for (int i = 0; i < 100; ++i) flood.replies["USER"] += "230-welcome\r\n";
  flood.replies["USER"] += "230 logged in\r\n";
  FakeFtpServer server(flood);
  CFtpClient client;
  ASSERT_TRUE(client.ConnectWatch("127.0.0.1", server.Port(), 5));
  EXPECT_FALSE(client.LoginUser("user", "secret"));
  EXPECT_EQ(client.ErrorText(), "reply too long");
  EXPECT_EQ(client.ReplyText(), "");
}

// Fills the send buffer of the client's control connection with bytes the peer never reads.
void FillSendBuffer(CFtpClient& client) {
  const int socket = client.Control()->m_nSocket;
  const std::string block(65536, 'x');
  while (::send(socket, block.data(), block.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) {
  }
}

// Every wait on the control connection is bounded by the reply deadline (shortened to 3 s here): a server
// that accepts and then stays silent, or stops reading, fails the step it stalls in, like a refusal; a
// silent greeting keeps the connect step's own bound. The cases run side by side.
TEST(FtpReplyBound, SilentOrDeafServerFailsTheStepAtTheReplyDeadline) {
  using Step = std::function<bool(CFtpClient&, uint16_t port)>;
  auto connectedWithin = [](int seconds) {
    return [seconds](CFtpClient& client, uint16_t port) {
      return client.ConnectWatch("127.0.0.1", port, seconds);
    };
  };
  const Step connected = connectedWithin(5);
  auto loggedIn = [connected](CFtpClient& client, uint16_t port) {
    return connected(client, port) && client.LoginUser("user", "secret");
  };
  auto download = [loggedIn](CFtpClient& client, uint16_t port) {
    EXPECT_TRUE(loggedIn(client, port));
    return client.FtpXfer("/dev/null", "ab_piece", kFtpDownload, 5, 0, false);
  };
  struct Case {
    const char* name;
    FakeFtpOptions options;
    Step step;
    const char* text;
  };
  FakeFtpOptions noGreeting;
  noGreeting.greeting.clear();
  FakeFtpOptions silentUser;
  silentUser.replies["USER"] = "";
  FakeFtpOptions silentPasv;
  silentPasv.replies["PASV"] = "";
  FakeFtpOptions lateRetr;
  lateRetr.file = "data";
  lateRetr.delays["RETR"] = 8000;
  const std::vector<Case> cases = {
      // The greeting is the connect step's (more than 1 whole second here), not the reply deadline's.
      {"greeting", noGreeting, connectedWithin(1), "Connect Timeout!"},
      {"USER", silentUser, loggedIn, "no reply within 3 s"},
      {"PASV", silentPasv, download, "no reply within 3 s"},
      {"RETR", lateRetr, download, "no reply within 3 s"},
  };
  const auto deadline = std::chrono::seconds(3);
  std::vector<std::thread> threads;
  for (const Case& c : cases) {
    threads.emplace_back([&c, deadline] {
      SCOPED_TRACE(c.name);
      FakeFtpServer server(c.options);
      CFtpClient client;
      CFtpClientTestPeer::SetReplyDeadline(client, deadline);
      EXPECT_FALSE(c.step(client, server.Port()));
      EXPECT_EQ(client.ErrorText(), c.text);
    });
  }
  // A server that never reads: the command cannot even be sent, and QUIT does not wait for room.
  threads.emplace_back([deadline] {
    vesk::test::DeafServer server(20000);
    CFtpClient client;
    CFtpClientTestPeer::SetReplyDeadline(client, deadline);
    ASSERT_TRUE(client.ConnectWatch("127.0.0.1", server.Port(), 5));
    FillSendBuffer(client);
    EXPECT_FALSE(client.LoginUser("user", "secret"));
    EXPECT_EQ(client.ErrorText(), "command not sent within 3 s");
    const auto quit = Clock::now();
    EXPECT_TRUE(client.SendQuit());
    EXPECT_LT(SecondsSince(quit), 1.0);
    EXPECT_EQ(client.Control()->m_nSocket, 0);
  });
  for (std::thread& thread : threads) thread.join();
}

// A loaded server answers late: a costly password check, a slow directory or size lookup, a slow PASV or
// transfer start. Every reply that comes within the reply deadline is waited for, however much later
// than the stall seconds of the patience level (5 s). The cases run side by side.
TEST(FtpReplyDeadline, LateRepliesWithinTheDeadlineAreWaitedFor) {
  struct Case {
    const char* verb;
    std::function<bool(CFtpClient&)> step;
  };
  const std::vector<Case> cases = {
      {"USER", [](CFtpClient&) { return true; }},
      {"PASS", [](CFtpClient& client) { return client.IsLoggedIn(); }},
      {"CWD", [](CFtpClient& client) { return client.ChangeDir("ab"); }},
      {"SIZE",
       [](CFtpClient& client) {
         int64_t size = 0;
         return client.QueryRemoteSize("ab_piece", &size) && size == 4;
       }},
      {"PASV",
       [](CFtpClient& client) { return client.FtpXfer("/dev/null", "ab_piece", kFtpDownload, 5, 0, false); }},
      {"RETR",
       [](CFtpClient& client) { return client.FtpXfer("/dev/null", "ab_piece", kFtpDownload, 5, 0, false); }},
  };
  std::vector<std::thread> threads;
  for (const Case& c : cases) {
    threads.emplace_back([&c] {
      SCOPED_TRACE(c.verb);
      FakeFtpOptions options;
      options.file = "data";
      options.delays[c.verb] = 5800;
      FakeFtpServer server(options);
      CFtpClient client;
      ASSERT_TRUE(ConnectAndLogin(client, server)) << client.ErrorText();
      EXPECT_TRUE(c.step(client)) << client.ErrorText();
      QuitAndWait(client, server);
    });
  }
  for (std::thread& thread : threads) thread.join();
}

// The reply deadline counts from the last byte of the reply that arrived: a long multi-line reply that
// keeps coming is read whole, though it takes longer than the deadline in all.
TEST(FtpReplyDeadline, ReplyWaitStartsAgainWithEveryLine) {
  FakeFtpOptions options;
  // Six lines 1.1 s apart: 5.5 s in all, more than the patience level's 5 s too.
  options.replies["USER"] = "230-welcome\r\n230-to\r\n230-the\r\n230-slow\r\n230-storage\r\n230 server\r\n";
  options.replyLineGapMs = 1100;
  FakeFtpServer server(options);
  CFtpClient client;
  CFtpClientTestPeer::SetReplyDeadline(client, std::chrono::seconds(2));
  ASSERT_TRUE(ConnectAndLogin(client, server)) << client.ErrorText();
  EXPECT_EQ(client.ReplyText(), "230 server\n");
  QuitAndWait(client, server);
}

TEST(FtpConnect, GreetingThatIsNotPositiveFails) {
  FakeFtpOptions options;
  options.greeting = "421 too many users\r\n";
  FakeFtpServer server(options);
  CFtpClient client;
  EXPECT_FALSE(client.ConnectWatch("127.0.0.1", server.Port(), 5));
  EXPECT_EQ(client.ErrorText(), "421 too many users\n");
  EXPECT_EQ(client.Control()->m_nSocket, 0);
}

TEST(FtpConnect, HostTextMayCarryThePort) {
  FakeFtpServer server(FakeFtpOptions{});
  CFtpClient client;
  EXPECT_TRUE(client.ConnectWatch("127.0.0.1:" + std::to_string(server.Port()), 1, 5)) << client.ErrorText();
  client.SendQuit();
  CFtpClient named;
  EXPECT_TRUE(named.ConnectWatch("localhost", server.Port(), 5)) << named.ErrorText();
  named.SendQuit();
  for (const char* bad : {"127.0.0.1:no-such-service-name", "127.0.0.1:99999", "127.0.0.1:0",
                          "no-such-host.invalid"}) {
    CFtpClient other;
    EXPECT_FALSE(other.ConnectWatch(bad, server.Port(), 5)) << bad;
  }
}

TEST(FtpConnect, RefusedConnectionFailsWithTheSystemText) {
  uint16_t port = 0;
  {
    FakeFtpServer server(FakeFtpOptions{});
    port = server.Port();
  }
  CFtpClient client;
  const auto start = Clock::now();
  EXPECT_FALSE(client.ConnectWatch("127.0.0.1", port, 5));
  EXPECT_LT(SecondsSince(start), 1.0);
  EXPECT_EQ(client.ErrorText(), "Connection refused");
  EXPECT_EQ(client.SocketErrorCode(), ECONNREFUSED);
}

TEST(FtpConnect, MissingGreetingTimesOutAfterTheWholeSecondsPassed) {
  FakeFtpOptions options;
  options.greeting = "";
  FakeFtpServer server(options);
  CFtpClient client;
  const auto start = Clock::now();
  EXPECT_FALSE(client.ConnectWatch("127.0.0.1", server.Port(), 1));
  const double elapsed = SecondsSince(start);
  // More than one whole second since the last step: given up once two have passed.
  EXPECT_GE(elapsed, 1.9);
  EXPECT_LT(elapsed, 2.6);
  EXPECT_EQ(client.ErrorText(), "Connect Timeout!");
  EXPECT_EQ(client.Control()->m_nSocket, 0);
  // The abandoned connection was closed: the server sees its session end.
  EXPECT_TRUE(server.WaitClosedSessions(1));
}

TEST(FtpConnect, StopEndsABlockedConnectOrGreetingWait) {
  FakeFtpOptions silent;
  silent.greeting = "";
  FakeFtpServer server(silent);
  BlockedListener blocked;
  for (uint16_t port : {blocked.Port(), server.Port()}) {
    CFtpClient client;
    std::thread stopper([&client] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      client.SetStopRequested(true);
    });
    const auto start = Clock::now();
    EXPECT_FALSE(client.ConnectWatch("127.0.0.1", port, 5));
    const double elapsed = SecondsSince(start);
    stopper.join();
    EXPECT_GE(elapsed, 0.29);
    EXPECT_LT(elapsed, 0.8) << port;
    EXPECT_EQ(client.ErrorText(), "Connect Stop!");
    EXPECT_EQ(client.Control()->m_nSocket, 0);
  }
}

TEST(FtpConnect, StopSetBeforehandEndsTheConnect) {
  FakeFtpServer server(FakeFtpOptions{});
  CFtpClient client;
  client.SetStopRequested(true);
  EXPECT_FALSE(client.ConnectWatch("127.0.0.1", server.Port(), 5));
  const std::string text = client.ErrorText();
  EXPECT_TRUE(text == "Connect Stop!" || text == "Stop") << text;
}

TEST(FtpLogin, LengthBoundOfUserAndPassword) {
  struct Case {
    size_t user, password;
    bool sent;
  };
  for (const Case& c : {Case{57, 8, true}, Case{58, 8, false}, Case{8, 57, true}, Case{8, 58, false}}) {
    FakeFtpServer server(FakeFtpOptions{});
    CFtpClient client;
    ASSERT_TRUE(client.ConnectWatch("127.0.0.1", server.Port(), 5));
    EXPECT_EQ(client.LoginUser(std::string(c.user, 'u'), std::string(c.password, 'p')), c.sent);
    EXPECT_EQ(server.Count("USER"), c.sent ? 1 : 0) << c.user << "/" << c.password;
    EXPECT_EQ(client.IsLoggedIn(), c.sent);
    client.SendQuit();
  }
}

TEST(FtpLogin, UserAnsweredWithLoggedInNeedsNoPassword) {
  FakeFtpOptions options;
  options.replies["USER"] = "230 no password needed\r\n";
  FakeFtpServer server(options);
  CFtpClient client;
  ASSERT_TRUE(client.ConnectWatch("127.0.0.1", server.Port(), 5));
  EXPECT_TRUE(client.LoginUser("user", "secret"));
  EXPECT_FALSE(client.IsLoggedIn());
  EXPECT_EQ(server.Count("PASS"), 0);
}

TEST(FtpLogin, RefusedUserOrPasswordFails) {
  for (const char* verb : {"USER", "PASS"}) {
    FakeFtpOptions options;
    options.replies[verb] = "530 not logged in\r\n";
    FakeFtpServer server(options);
    CFtpClient client;
    ASSERT_TRUE(client.ConnectWatch("127.0.0.1", server.Port(), 5));
    EXPECT_FALSE(client.LoginUser("user", "secret")) << verb;
    EXPECT_FALSE(client.IsLoggedIn());
    EXPECT_EQ(client.ErrorText(), "530 not logged in\n");
  }
}

TEST(FtpCommands, ArgumentsWithLineBreaksOrNulAreRefusedUnsent) {
  const std::string bad[] = {"ab\r\nDELE x", "ab\nDELE x", "ab\rx", std::string("ab\0DELE x", 9)};
  for (const std::string& text : bad) {
    FakeFtpServer server(FakeFtpOptions{});
    CFtpClient client;
    ASSERT_TRUE(client.ConnectWatch("127.0.0.1", server.Port(), 5));
    EXPECT_FALSE(client.LoginUser(text, "secret"));
    EXPECT_FALSE(client.LoginUser("user", text));
    ASSERT_TRUE(client.LoginUser("user", "secret"));
    int64_t size = 0;
    EXPECT_FALSE(client.ChangeDir(text));
    EXPECT_FALSE(client.QueryRemoteSize(text, &size));
    EXPECT_FALSE(client.FtpSendCmd("NOOP " + text, '2'));
    EXPECT_FALSE(client.FtpXfer("/dev/null", text, kFtpDownload, 5, 0, false));
    EXPECT_EQ(client.ErrorText(), "FtpSendCmd():bad character in command");
    client.SendQuit();
    ASSERT_TRUE(server.WaitClosedSessions(1));
    // Only the login went out.
    EXPECT_EQ(server.Commands(), (std::vector<std::string>{"USER user", "PASS secret", "QUIT"}));
  }
}

TEST(FtpCommands, DirectoryAndNameLengthBounds) {
  FakeFtpServer server(FakeFtpOptions{});
  CFtpClient client;
  ASSERT_TRUE(ConnectAndLogin(client, server));
  EXPECT_TRUE(client.ChangeDir(std::string(250, 'd')));
  EXPECT_FALSE(client.ChangeDir(std::string(251, 'd')));
  int64_t size = 0;
  EXPECT_TRUE(client.QueryRemoteSize(std::string(249, 'n'), &size));
  EXPECT_FALSE(client.QueryRemoteSize(std::string(250, 'n'), &size));
  EXPECT_EQ(server.Count("CWD"), 1);
  EXPECT_EQ(server.Count("SIZE"), 1);
}

TEST(FtpCommands, SizeIsSixtyFourBit) {
  FakeFtpOptions options;
  options.sizeReply = 5000000123LL;
  FakeFtpServer server(options);
  CFtpClient client;
  ASSERT_TRUE(ConnectAndLogin(client, server));
  int64_t size = 0;
  ASSERT_TRUE(client.QueryRemoteSize("ab_piece", &size));
  EXPECT_EQ(size, 5000000123LL);
  EXPECT_EQ(server.Count("SIZE"), 1);
}

TEST(FtpCommands, SizeIsAskedOnceMoreAfterAStrayReply) {
  FakeFtpOptions options;
  options.replies["TYPE"] = "200 type set\r\n200 stray reply\r\n";
  options.sizeReply = 4321;
  FakeFtpServer server(options);
  CFtpClient client;
  ASSERT_TRUE(ConnectAndLogin(client, server));
  int64_t size = 0;
  ASSERT_TRUE(client.QueryRemoteSize("ab_piece", &size));
  EXPECT_EQ(size, 4321);
  QuitAndWait(client, server);
  EXPECT_EQ(server.Count("SIZE"), 2);
}

TEST(FtpCommands, SizeWithoutAUsableNumberFailsAfterTwoTries) {
  // No number, a negative one, and one beyond the 64-bit range are no size at all.
  for (const char* reply : {"213 abc\r\n", "213 -5\r\n", "213 99999999999999999999\r\n"}) {
    FakeFtpOptions options;
    options.replies["SIZE"] = reply;
    FakeFtpServer server(options);
    CFtpClient client;
    ASSERT_TRUE(ConnectAndLogin(client, server));
    int64_t size = -7;
    EXPECT_FALSE(client.QueryRemoteSize("ab_piece", &size)) << reply << size;
    EXPECT_EQ(size, -7) << reply;
    QuitAndWait(client, server);
    EXPECT_EQ(server.Count("SIZE"), 2) << reply;
  }
  CFtpClient client;
  EXPECT_FALSE(client.QueryRemoteSize("ab_piece", nullptr));
}

TEST(FtpCommands, QuitClosesAndASecondQuitSendsNothing) {
  FakeFtpServer server(FakeFtpOptions{});
  CFtpClient client;
  ASSERT_TRUE(ConnectAndLogin(client, server));
  EXPECT_TRUE(client.SendQuit());
  EXPECT_EQ(client.Control()->m_nSocket, 0);
  EXPECT_FALSE(client.SendQuit());
  EXPECT_EQ(client.ReplyText(), "error: no anwser from server\n");
  EXPECT_TRUE(client.IsLoggedIn());  // only ResetControl clears it
  client.ResetControl();
  EXPECT_FALSE(client.IsLoggedIn());
  ASSERT_TRUE(server.WaitClosedSessions(1));
  EXPECT_EQ(server.Count("QUIT"), 1);
}

TEST(FtpCommands, CommandsWithoutConnectionFailWithTheirTexts) {
  CFtpClient client;
  EXPECT_FALSE(client.FtpSendCmd("NOOP", '2'));
  EXPECT_EQ(client.ErrorText(), "FtpSendCmd():nControl->handle is NULL");
  EXPECT_FALSE(client.LoginUser("user", "secret"));
  EXPECT_FALSE(client.ChangeDir("ab"));
  // A record that is no control connection's takes no command.
  FtpHandle* control = client.Control();
  ASSERT_NE(control, nullptr);
  control->m_nSocket = 99;
  control->m_nDir = FTPLIB_READ;
  EXPECT_FALSE(client.FtpSendCmd("NOOP", '2'));
  EXPECT_EQ(client.ErrorText(), "FtpSendCmd():nControl->dir != FTPLIB_CONTROL");
  control->m_nSocket = 0;
  control->m_nDir = FTPLIB_CONTROL;
  EXPECT_FALSE(client.SetRestartOffset(-1));
  EXPECT_TRUE(client.SetRestartOffset(5000000000LL));
  EXPECT_EQ(client.RestartOffset(), 5000000000LL);
}

TEST(FtpCommands, WithoutAControlRecordEveryStepFails) {
  // The record a failed allocation leaves missing: every step that needs it fails, none touches it.
  CFtpClient client;
  CFtpClientTestPeer::DropControl(client);
  ASSERT_EQ(client.Control(), nullptr);
  EXPECT_FALSE(client.FtpSendCmd("NOOP", '2'));
  EXPECT_EQ(client.ErrorText(), "FtpSendCmd():nControl->handle is NULL");
  EXPECT_FALSE(client.ReadReply('2'));
  EXPECT_EQ(client.ErrorText(), "Ctrl Zero");
  char line[16];
  EXPECT_EQ(client.ReadReplyLine(line, sizeof line), -1);
  const std::pair<const char*, std::function<bool()>> steps[] = {
      {"connect", [&] { return client.ConnectWatch("127.0.0.1", 21, 1); }},
      {"login", [&] { return client.LoginUser("user", "secret"); }},
      {"data connection",
       [&] {
         FtpHandle* data = nullptr;
         return client.OpenDataConnection("ab_piece", kFtpDownload, 'I', &data) || data != nullptr;
       }},
      {"download", [&] { return client.FtpXfer("/dev/null", "ab_piece", kFtpDownload, 5, 0, false); }},
  };
  for (const auto& [name, step] : steps) {
    client.ClearTransferState();
    EXPECT_FALSE(step()) << name;
    EXPECT_EQ(client.ErrorText(), "Ctrl Zero") << name;
  }
  EXPECT_FALSE(client.SetRestartOffset(5));
  EXPECT_EQ(client.RestartOffset(), 0);
  EXPECT_FALSE(client.SendQuit());
  EXPECT_EQ(client.ReplyText(), "");
  client.ResetControl();
  EXPECT_NE(client.Control(), nullptr);
}

TEST(FtpCommands, ReplyLinesLongerThanTheBufferAreCut) {
  FakeFtpOptions options;
  options.replies["NOOP"] = "200 " + std::string(600, 'x') + "\r\n";
  FakeFtpServer server(options);
  CFtpClient client;
  ASSERT_TRUE(ConnectAndLogin(client, server));
  // The first 255 bytes are dropped as a line that does not fit: an empty reply, not a 2xx.
  EXPECT_FALSE(client.FtpSendCmd("NOOP", '2'));
  EXPECT_EQ(client.ReplyText(), "");
}

TEST(FtpCommands, StallSecondsFollowThePatienceLevel) {
  const std::pair<int, uint64_t> table[] = {{0, 5}, {2, 5}, {3, 10}, {4, 15}, {5, 15}, {6, 5}, {-1, 5}, {99, 5}};
  for (const auto& [level, seconds] : table) EXPECT_EQ(CFtpClient::StallSecondsForLevel(level), seconds) << level;
}

}  // namespace
