// How replies are fetched and loaded: block-wise zero-byte cut, error texts, hostile replies, time-outs.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "control/codec.h"
#include "control/login.h"
#include "control/upload_state.h"
#include "control/xml_parser.h"
#include "control_fixture.h"
#include "platform/http_client.h"
#include "support/trickle_server.h"

namespace vesk::test {
namespace {

using FetchTest = ControlTest;


// Reports status P for file 1, a file that none of these tests registers. A reply made by the
// server itself is therefore a refusal; a test that needs another body sets a fault on this path
// first.
std::string StatusUrl() { return CXmlParser::BaseUrl() + "/upload/put_status.php?nFileNo=1&emStatus=P"; }

// Lets a fault carry a body with zero bytes, quotes or binary data inside JSON text. Three bytes
// become four characters; one byte left over gives two characters and "==", two give three and
// "=". An empty body gives an empty string.
std::string Base64(const std::string& bytes) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Written as i + 2 < size because the size is unsigned: size - 2 would wrap to a huge number for
  // bodies shorter than two bytes, such as the empty one.
  for (; i + 2 < bytes.size(); i += 3) {
    // The casts matter where char is signed: 0xff would widen to -1, its sign bits would cover the
    // other two bytes, and v >> 18 would index past the alphabet.
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                       static_cast<unsigned char>(bytes[i + 2]);
    out += {alphabet[v >> 18], alphabet[(v >> 12) & 63], alphabet[(v >> 6) & 63], alphabet[v & 63]};
  }
  if (bytes.size() - i == 1) {
    // A single "a" (0x61) becomes 0x610000, whose top two groups are 24 and 16, so the result is
    // "YQ==".
    const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    out += {alphabet[v >> 18], alphabet[(v >> 12) & 63], '=', '='};
  } else if (bytes.size() - i == 2) {
    const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    out += {alphabet[v >> 18], alphabet[(v >> 12) & 63], alphabet[(v >> 6) & 63], '='};
  }
  return out;
}


// A loopback port with nobody listening.
int ClosedPort() { return vesk::test::ClosedLoopbackPort(); }

TEST_F(FetchTest, ZeroByteCutsItsBlockOnly) {
  // Block 1 holds the start of the reply and a zero byte followed by junk up to 4,096 bytes; block 2 goes on.
  std::string first = "<aUpload><nResult>1</nResult>";
  // Appended as a char, since += "\0" would stop at the terminator and add nothing.
  first += '\0';
  // The XML and the zero byte take 30 bytes, so 4,066 junk bytes fill the block exactly. With
  // fewer, the start of the second part would fall into block 1 and be cut as well; with more,
  // junk would open block 2.
  first += std::string(CXmlParser::kReadBlockSize - first.size(), 'j');
  const std::string second = "<sMessage>after the cut</sMessage></aUpload>";
  Server().Fault("{\"path\": \"/upload/put_status.php\", \"kind\": \"body\", \"body_b64\": \"" + Base64(first + second) +
                 "\"}");
  // Cutting the whole reply at the first zero byte would lose the second part; not cutting at all
  // would leave the junk in.
  EXPECT_EQ(CXmlParser::HttpGetText(StatusUrl()), "<aUpload><nResult>1</nResult>" + second);
  // The server's zero fault appends a zero byte and garbage to a normal reply: the garbage is cut off.
  LoginUser();
  Server().Fault(R"({"path": "/upload/put_status.php", "kind": "zero"})");
  CUploadState state;
  // LoadUrl and Parse answer different questions: a refusal is well-formed XML and loads, but
  // Parse is true only for a successful result.
  ASSERT_TRUE(state.LoadUrl(StatusUrl()));
  EXPECT_FALSE(state.Parse());  // file 1 is unknown, but the reply was read
  EXPECT_EQ(state.GetMessage(), "file not found");
}

TEST_F(FetchTest, UnreachableServerGivesHostPortAndMessage) {
  const int port = ClosedPort();
  // The path and the query hold recognisable words, so the checks below can tell whether any part
  // of the address leaks into the error text.
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/member/login_act.php?sPassword=c2VjcmV0";
  const std::string text = CXmlParser::HttpGetText(url);
  const std::string prefix = "[127.0.0.1:" + std::to_string(port) + "] ";
  // rfind with position 0 can match only at the start, which makes it a starts-with test.
  ASSERT_EQ(text.rfind(prefix, 0), 0u) << text;
  // libcurl's own words for a refused connection.
  EXPECT_NE(text.find("Failed to connect to 127.0.0.1 port " + std::to_string(port)), std::string::npos) << text;
  // What follows the host and port is held to 255 bytes.
  EXPECT_LE(text.size(), prefix.size() + 255);
  EXPECT_EQ(text.find("c2VjcmV0"), std::string::npos) << text;
  EXPECT_EQ(text.find("login_act"), std::string::npos) << text;
  CUploadState state;
  // The error text stands where a reply would, but it opens with a bracket and is not XML, so
  // loading fails and Parse has nothing to accept.
  EXPECT_FALSE(state.LoadUrl(url));
  EXPECT_FALSE(state.Parse());
  // The login against a closed port fails; its error text never shows the password.
  setenv("VESK_CONTROL_PORT", std::to_string(port).c_str(), 1);
  CLogin login;
  EXPECT_FALSE(login.Login("user", "secret"));
  EXPECT_EQ(login.GetLoginMessage(), "");
}

TEST_F(FetchTest, DroppedConnectionAndDelays) {
  Server().Fault(R"({"path": "/upload/put_status.php", "kind": "drop"})");
  const std::string dropped = CXmlParser::HttpGetText(StatusUrl());
  EXPECT_EQ(dropped.rfind("[127.0.0.1:" + std::to_string(Server().Port()) + "] ", 0), 0u) << dropped;
  // A slow reply is waited for: there is no overall limit, only the receive time-out.
  Server().Fault(R"({"path": "/upload/put_status.php", "kind": "delay", "seconds": 0.4})");
  const auto start = std::chrono::steady_clock::now();
  // Nobody has logged in here, so the reply is itself a refusal; finding its root element is
  // enough to show that it arrived.
  EXPECT_NE(CXmlParser::HttpGetText(StatusUrl()).find("<aUpload>"), std::string::npos);
  // The bound lies a little under the 400 ms delay to leave room for timer differences.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(350));
}

TEST_F(FetchTest, StatusIsNotExamined) {
  // The body reports success under HTTP status 500, so a true Parse shows that the body alone
  // decides.
  Server().Fault(R"({"path": "/upload/put_status.php", "kind": "body", "status": 500,
                    "body": "<aUpload><nResult>1</nResult><sMessage>ok</sMessage></aUpload>"})");
  CUploadState state;
  ASSERT_TRUE(state.LoadUrl(StatusUrl()));
  EXPECT_TRUE(state.Parse());
}

TEST_F(FetchTest, HostileRepliesFailCleanly) {
  std::string deep;
  // 100,000 levels in about 900 KB. A parser that recursed once per level could run out of stack
  // here.
  for (int i = 0; i < 100000; ++i) deep += "<aUpload>";
  std::string wide = "<aUpload><nResult>1</nResult>";
  // Each piece is 44 bytes, so this body comes to about 880 KB, nearly as large as the deep one,
  // yet it nests only four levels. It must load, which shows that depth is refused and not size.
  for (int i = 0; i < 20000; ++i) wide += "<aServers><row><sIp>x</sIp></row></aServers>";
  wide += "<sMessage>ok</sMessage></aUpload>";
  struct Case {
    const char* name;
    std::string body;
    bool loads;
  };
  const Case cases[] = {
      {"empty", "", false},
      {"html", "<html><body>502 Bad Gateway", false},
      {"unclosed deep nesting", deep, false},
      {"closed deep nesting", deep + "x" + [] {
         // With all its tags closed this body is well-formed, so only the nesting can be the
         // reason to refuse it.
         std::string close;
         for (int i = 0; i < 100000; ++i) close += "</aUpload>";
         return close;
       }(), false},
      {"two roots", "<aUpload/><aUpload/>", false},
      {"wide but shallow", wide, true},
      {"binary", std::string("\x89PNG\r\n\x1a\n\xff\xfe", 10), false},
  };
  for (const Case& c : cases) {
    Server().Fault("{\"path\": \"/upload/put_status.php\", \"kind\": \"body\", \"body_b64\": \"" + Base64(c.body) +
                   "\"}");
    // A new object for each case, so that no earlier document can answer for a failed load.
    CUploadState state;
    EXPECT_EQ(state.LoadUrl(StatusUrl()), c.loads) << c.name;
    EXPECT_EQ(state.Parse(), c.loads) << c.name;
  }
}

TEST_F(FetchTest, RequestDeadlineEndsAReplyThatKeepsTrickling) {
  // Bytes keep coming, so a time-out that counts only silence would not fire; the deadline for the
  // whole exchange has to end it.
  TrickleServer trickle;
  ASSERT_GT(trickle.Port(), 0);
  // The setting is in seconds: "1" appears as 1000 milliseconds in the error text.
  setenv("VESK_REQUEST_DEADLINE", "1", 1);
  const std::string url = "http://127.0.0.1:" + std::to_string(trickle.Port()) + "/upload/put_status.php";
  auto start = std::chrono::steady_clock::now();
  const std::string text = CXmlParser::HttpGetText(url);
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(text, "[127.0.0.1:" + std::to_string(trickle.Port()) +
                      "] Operation timed out after 1000 milliseconds for the whole exchange");
  EXPECT_LT(elapsed, std::chrono::milliseconds(3000));

  // A login against such a server fails in bounded time instead of holding the caller.
  setenv("VESK_CONTROL_PORT", std::to_string(trickle.Port()).c_str(), 1);
  start = std::chrono::steady_clock::now();
  CLogin login;
  EXPECT_FALSE(login.Login(ControlServer::kUser, ControlServer::kPassword));
  elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_LT(elapsed, std::chrono::milliseconds(3000));
  // One connection for the fetch and one for the login: a login that runs out of time is not tried
  // again.
  EXPECT_EQ(trickle.Connections(), 2);
  unsetenv("VESK_REQUEST_DEADLINE");
}

TEST_F(FetchTest, HugeReplyIsRefused) {
  // Larger than any reply the library holds in memory.
  const std::string huge(CXmlParser::kMaxReplyBytes + 4096, ' ');
  // The body is posted raw, with path and kind in the query, instead of as base64 inside JSON.
  Server().Admin("POST", "/_admin/fault?path=/upload/put_status.php&kind=body", huge, "application/octet-stream");
  const std::string text = CXmlParser::HttpGetText(StatusUrl());
  // An oversized reply is not shortened to what fits: the caller gets a brief error text and none
  // of the body.
  EXPECT_LT(text.size(), 512u);
  EXPECT_EQ(text.rfind("[127.0.0.1:", 0), 0u) << text.substr(0, 80);
}

TEST_F(FetchTest, ReceiveTimeOutIsTimeWithoutBytes) {
  Server().Fault(R"({"path": "/upload/put_status.php", "kind": "delay", "seconds": 3})");
  platform::HttpRequest request;
  request.url = StatusUrl();
  request.agent = "VeskLib";
  request.receiveTimeoutMs = 1000;
  const auto start = std::chrono::steady_clock::now();
  // The callback accepts every block and drops it, as only the outcome matters here.
  const platform::HttpResponse response = platform::HttpPerform(request, [](const char*, size_t) { return true; });
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(response.ok);
  EXPECT_TRUE(response.timedOut);
  EXPECT_NE(response.errorText.find("1000 milliseconds"), std::string::npos) << response.errorText;
  EXPECT_GE(elapsed, std::chrono::milliseconds(900));
  // Ending before the server's three-second delay is over shows that the time-out stopped the
  // exchange and not a late reply.
  EXPECT_LT(elapsed, std::chrono::milliseconds(2900));
  // A reply that comes within the time-out is taken.
  Server().Fault(R"({"path": "/upload/put_status.php", "kind": "delay", "seconds": 0.3})");
  request.receiveTimeoutMs = 2000;
  EXPECT_TRUE(platform::HttpPerform(request, [](const char*, size_t) { return true; }).ok);
}

}  // namespace
}  // namespace vesk::test
