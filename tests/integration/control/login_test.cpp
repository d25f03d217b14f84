/*
 * Drives Vesk_Login against the local control server and checks what the caller gets back, what
 * the server received and what is left in process-wide state. The return value is 1 for success, 0
 * for a failure and -1 when the server answers "version fail"; errno tells the failures apart.
 * Settings, library log and new-version address are globals, so tests plant values in them first
 * to see whether a login touched them. Replies, faults and environment variables must be in place
 * before the login they are meant for, since host, port and log path take effect at the next call.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <thread>

#include "api/session_state.h"
#include "control/codec.h"
#include "control/login.h"
#include "control_fixture.h"
#include "platform/paths.h"
#include "platform/socket.h"
#include "vesk/vesk.h"

namespace vesk::test {
namespace {

using LoginTest = ControlTest;

TEST_F(LoginTest, SendsTheEncodedCredentialsAndStoresTheSettings) {
  // Old logs beside the host are removed; the library log is then appended to.
  for (const char* name : {"DownloadLog.txt", "UploadLog.txt", "Vesk_DownloadLog.txt", "Other.txt"}) {
    // All four files exist before the login, so a missing one afterwards was removed by it, and
    // "Other.txt" shows that removal goes by name and does not empty the directory.
    ASSERT_TRUE(WriteFile(platform::JoinPath(m_strLogDir, name), "old\n"));
  }
  ASSERT_EQ(Vesk_Login(ControlServer::kUser, ControlServer::kPassword), 1);
  EXPECT_EQ(g_settings.nCheckSize, 3145728);
  EXPECT_EQ(g_settings.nCheckTime, 7);
  EXPECT_EQ(g_settings.nMinSpeedWhitMD, 11);
  EXPECT_TRUE(g_settings.bUseLogSave);
  EXPECT_TRUE(g_settings.SendErrorLog);

  const auto requests = Server().Requests();
  ASSERT_EQ(requests.size(), 1u);
  // The expected address is built with the library's own codec, so this checks parameter names,
  // their order and the order of the two steps, not the codec itself. Percent encoding comes last
  // because the encoded value has to survive inside a query.
  const std::string key = CodecKey();
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/member/login_act.php?nServiceNo=" + PercentEncode(EncodeValue("1", key)) +
                                    "&sId=" + PercentEncode(EncodeValue(ControlServer::kUser, key)) +
                                    "&sPassword=" + PercentEncode(EncodeValue(ControlServer::kPassword, key)) +
                                    "&emPart=vesk&sVersion=4.2.7&emConfig=Y");
  // Searched as raw text: the agent name and the no-cache directive must both appear in what the
  // server recorded.
  const std::string json = Server().RequestsJson("/member/login_act.php");
  EXPECT_NE(json.find("\"VeskLib\""), std::string::npos);
  EXPECT_NE(json.find("no-cache"), std::string::npos);

  for (const char* name : {"DownloadLog.txt", "UploadLog.txt"}) {
    EXPECT_FALSE(platform::FileExists(platform::JoinPath(m_strLogDir, name))) << name;
  }
  EXPECT_TRUE(platform::FileExists(platform::JoinPath(m_strLogDir, "Other.txt")));
  EXPECT_TRUE(g_libLog.IsOpen());
  EXPECT_EQ(g_libLog.GetPath(), platform::JoinPath(m_strLogDir, "Vesk_DownloadLog.txt"));
  EXPECT_EQ(ReadFile(g_libLog.GetPath()), "");  // the old one was deleted first
  g_libLog.Write("first");
  // A second login keeps appending to the library log named by the setting.
  const std::string libraryLog = platform::JoinPath(m_strLogDir, "lib.txt");
  // The log named by the setting has content beforehand: unlike the default log beside the host,
  // it must be kept and appended to.
  ASSERT_TRUE(WriteFile(libraryLog, "kept\r\n"));
  setenv("VESK_LIBRARY_LOG", libraryLog.c_str(), 1);
  ASSERT_EQ(Vesk_Login(ControlServer::kUser, ControlServer::kPassword), 1);
  g_libLog.Write("second");
  // Closed before the file is read, so that the comparison does not depend on buffered text.
  g_libLog.Close();
  const std::string text = ReadFile(libraryLog);
  EXPECT_EQ(text.rfind("kept\r\n", 0), 0u) << text;
  // Only the tail of the line is matched, from the bracket that ends its prefix, because the
  // prefix is not fixed.
  EXPECT_NE(text.find("]:second\r\n"), std::string::npos) << text;
  EXPECT_EQ(text.find(ControlServer::kPassword), std::string::npos);
}

TEST_F(LoginTest, RefusalsAndFailures) {
  // 99 and "unchanged" are markers: finding them after a failed login shows that it stored
  // nothing.
  g_settings.nCheckTime = 99;
  g_strNewVersionUrl = "unchanged";
  EXPECT_EQ(Vesk_Login(ControlServer::kUser, "wrong"), 0);
  EXPECT_EQ(Vesk_Login("nobody", "x"), 0);
  EXPECT_EQ(g_settings.nCheckTime, 99);
  EXPECT_EQ(std::string(Vesk_GetNewVersionUrl()), "unchanged");
  EXPECT_FALSE(g_libLog.IsOpen());
  // Null and empty credentials send nothing.
  const size_t before = Server().Requests().size();
  EXPECT_EQ(Vesk_Login(nullptr, "x"), 0);
  EXPECT_EQ(Vesk_Login("x", nullptr), 0);
  EXPECT_EQ(Vesk_Login("", ""), 0);
  EXPECT_EQ(Server().Requests().size(), before);
  // A reply that is not XML is a failure.
  Server().Fault(R"({"path": "/member/login_act.php", "kind": "garbage"})");
  EXPECT_EQ(Vesk_Login(ControlServer::kUser, ControlServer::kPassword), 0);
  Server().Fault(R"({"path": "/member/login_act.php", "kind": "drop"})");
  EXPECT_EQ(Vesk_Login(ControlServer::kUser, ControlServer::kPassword), 0);
  EXPECT_EQ(g_settings.nCheckTime, 99);
}

// A port of loopback that nothing listens on (it was free a moment ago).
uint16_t ClosedPort() {
  // Returns 0 if no socket can be made or the listen fails, because port keeps its initial value;
  // the caller has to check for that.
  const int socket = platform::CreateTcpSocket();
  uint16_t port = 0;
  platform::Ipv4Address address = 0;
  if (socket < 0) return 0;
  if (platform::ListenIpv4(socket, 0x7f000001, 0, 1)) platform::LocalAddress(socket, &address, &port);
  platform::CloseSocket(socket);
  return port;
}

TEST_F(LoginTest, ErrnoTellsWhyTheLoginDidNotSucceed) {
  const uint16_t closed = ClosedPort();
  ASSERT_NE(closed, 0);
  // Null means "leave it normal" in each pointer field: no fault, the usual host, the right
  // password, no fixed reply. An empty password is therefore a case of its own and not the same as
  // null.
  struct Case {
    const char* name;
    const char* fault;  // of the login endpoint, or null
    const char* host;   // VESK_CONTROL_HOST, or null to keep the fixture's
    bool closedPort;
    const char* password;
    int expected;
    // The default lets the rows without a fixed reply leave this field out.
    const char* reply = nullptr;  // a fixed reply body of the login endpoint, or null
  };
  // The last two rows repeat the wording of a time-out and of a refused connection as reply
  // bodies. Both must give EPROTO, while the real events above them give ETIMEDOUT and
  // ECONNREFUSED.
  const Case cases[] = {
      {"refused", nullptr, nullptr, false, "wrong", EACCES},
      {"empty password", nullptr, nullptr, false, "", EINVAL},
      {"not XML", R"({"path": "/member/login_act.php", "kind": "garbage"})", nullptr, false, nullptr, EPROTO},
      {"closed without a reply", R"({"path": "/member/login_act.php", "kind": "drop"})", nullptr, false, nullptr,
       EPROTO},
      {"no answer within the deadline", R"({"path": "/member/login_act.php", "kind": "delay", "seconds": 5})",
       nullptr, false, nullptr, ETIMEDOUT},
      {"nothing listens", nullptr, nullptr, true, nullptr, ECONNREFUSED},
      {"unknown host", nullptr, "nohost.invalid", false, nullptr, ENXIO},
      // A reply that reads like the text of a failed exchange is still a reply: only the exchange's own
      // outcome tells a failure.
      {"reply that reads like a time-out", nullptr, nullptr, false, nullptr, EPROTO,
       "[127.0.0.1:8080] Operation timed out after 5 milliseconds with no byte received"},
      {"reply that reads like a refused connection", nullptr, nullptr, false, nullptr, EPROTO,
       "[127.0.0.1:8080] Failed to connect to 127.0.0.1 port 8080: Connection refused"},
  };
  // One second, so that the five-second delay in the table runs into the deadline and the test
  // stays short.
  setenv("VESK_REQUEST_DEADLINE", "1", 1);
  for (const Case& c : cases) {
    // Drops what the previous case set up, so that each case meets only its own fault or reply.
    Server().Reset();
    // Host and port are set again on every pass, because the case before may have pointed them at
    // an unknown name or the closed port.
    setenv("VESK_CONTROL_HOST", c.host != nullptr ? c.host : "127.0.0.1", 1);
    setenv("VESK_CONTROL_PORT", std::to_string(c.closedPort ? closed : Server().Port()).c_str(), 1);
    if (c.fault != nullptr) Server().Fault(c.fault);
    if (c.reply != nullptr) Server().FixedReply("/member/login_act.php", c.reply);
    // Cleared first, so that a value left by the previous case cannot pass for this one's.
    errno = 0;
    EXPECT_EQ(Vesk_Login(ControlServer::kUser, c.password != nullptr ? c.password : ControlServer::kPassword), 0)
        << c.name;
    EXPECT_EQ(errno, c.expected) << c.name;
  }
  unsetenv("VESK_REQUEST_DEADLINE");
  // The same login succeeds once the server answers again.
  setenv("VESK_CONTROL_HOST", "127.0.0.1", 1);
  setenv("VESK_CONTROL_PORT", std::to_string(Server().Port()).c_str(), 1);
  Server().Reset();
  // Shows that none of the failures above leaves anything behind that blocks a later login.
  EXPECT_EQ(Vesk_Login(ControlServer::kUser, ControlServer::kPassword), 1);
}

TEST_F(LoginTest, VersionFailNamesTheNewLibrary) {
  Server().FixedReply("/member/login_act.php",
                      "<aLogin><nResult>0</nResult><sMessage>version fail</sMessage>"
                      "<sDownloadUrl>http://127.0.0.1/vesk/4.3.0</sDownloadUrl></aLogin>");
  // The refusal text decides between -1 and 0, and it is compared whole: "version failed" below
  // gives 0, although it begins with the same words and carries an address too.
  EXPECT_EQ(Vesk_Login(ControlServer::kUser, ControlServer::kPassword), -1);
  EXPECT_EQ(std::string(Vesk_GetNewVersionUrl()), "http://127.0.0.1/vesk/4.3.0");
  EXPECT_FALSE(g_libLog.IsOpen());
  // Another refusal leaves the address as it is.
  Server().FixedReply("/member/login_act.php",
                      "<aLogin><nResult>0</nResult><sMessage>version failed</sMessage>"
                      "<sDownloadUrl>http://other</sDownloadUrl></aLogin>");
  EXPECT_EQ(Vesk_Login(ControlServer::kUser, ControlServer::kPassword), 0);
  EXPECT_EQ(std::string(Vesk_GetNewVersionUrl()), "http://127.0.0.1/vesk/4.3.0");
}

TEST_F(LoginTest, ReplySettingsAsSent) {
  struct Case {
    const char* name;
    const char* reply;
    int login;
    long long checkSize;
    bool useLogSave;
  };
  // A missing nResult counts as success, so even a reply with a foreign root logs in. The flag is
  // true for 2 and false for -1: being nonzero is not enough.
  const Case cases[] = {
      {"no result counts as success", "<aLogin><aConfig><nCheckSize>5</nCheckSize></aConfig></aLogin>", 1, 5, false},
      {"other root reads nothing", "<aOther><nResult>0</nResult></aOther>", 1, 0, false},
      {"flag 2", "<aLogin><nResult>1</nResult><aConfig><bUseLogSave>2</bUseLogSave></aConfig></aLogin>", 1, 0, true},
      {"flag -1", "<aLogin><nResult>1</nResult><aConfig><bUseLogSave>-1</bUseLogSave></aConfig></aLogin>", 1, 0,
       false},
      {"refused", "<aLogin><nResult>0</nResult><aConfig><nCheckSize>5</nCheckSize></aConfig></aLogin>", 0, 99, false},
  };
  for (const Case& c : cases) {
    g_settings = ClientSettings();
    // 99 tells "stored" from "left alone". A refused login keeps it, even though the reply carries
    // a 5. The foreign root turns it into 0: a successful login replaces the settings even where
    // the reply names none.
    g_settings.nCheckSize = 99;
    Server().FixedReply("/member/login_act.php", c.reply);
    EXPECT_EQ(Vesk_Login(ControlServer::kUser, ControlServer::kPassword), c.login) << c.name;
    EXPECT_EQ(g_settings.nCheckSize, c.checkSize) << c.name;
    EXPECT_EQ(g_settings.bUseLogSave, c.useLogSave) << c.name;
  }
}

TEST_F(LoginTest, SessionCookieTravelsWithRequestsOfOtherThreads) {
  Server().Seed(R"({"nFileNo": 31, "nName": "shared.bin", "nSize": 12, "chunks": []})");
  LoginUser();
  // -1 is no valid size, so a thread that never stored its result would show.
  int64_t size = -1;
  std::thread other([&size] { size = Vesk_GetDownloadFileSize(31); });
  // The join makes the thread's write to size visible here and completes the server's record
  // before it is read.
  other.join();
  EXPECT_EQ(size, 12);
  const auto requests = Server().Requests();
  // Two requests mean that the other thread's fetch was accepted at once: without the cookie there
  // would have been a "login error" and another login.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_FALSE(requests[0].cookie);
  EXPECT_TRUE(requests[1].cookie);
  EXPECT_EQ(requests[1].target, "/download/get_server_list2.php?nFileNo=31");
}

}  // namespace
}  // namespace vesk::test
