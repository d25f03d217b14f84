/*
 * Runs HttpPerform against a small Python server on the loopback address, which one process
 * provides for the whole suite. A request goes out with a sink that receives the body in blocks,
 * and the response then tells how far the exchange got, why it ended and with what status. Besides
 * plain GET and POST, the tests cover the shared cookies, a sink that refuses or throws,
 * time-outs, the abort check and the overall deadline. SplitHttpUrl is tested without the server.
 */
#include "platform/http_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <new>
#include <string>

#include "support/server_process.h"

namespace {

using vesk::platform::HttpFailure;
using vesk::platform::HttpPerform;
using vesk::platform::HttpRequest;
using vesk::platform::HttpResponse;
using vesk::platform::HttpStage;

// A small loopback HTTP server: /hello answers a body, /echo returns the POST body, /set sets a cookie,
// /cookie answers the Cookie header it got, /slow stalls before answering, /trickle sends its body one byte
// every 100 ms for 4 s, /status/N answers status N.
const char kServer[] = R"PY(
import http.server, socketserver, sys, time
class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *args):
        pass
    def reply(self, status, body, headers=()):
        self.send_response(status)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def do_GET(self):
        if self.path == "/hello":
            self.reply(200, b"hello " + self.headers.get("User-Agent", "").encode() + b" " +
                       self.headers.get("Cache-Control", "").encode())
        elif self.path == "/set":
            self.reply(200, b"set", [("Set-Cookie", "session=abc123; Path=/")])
        elif self.path == "/cookie":
            self.reply(200, self.headers.get("Cookie", "").encode())
        elif self.path == "/big":
            self.reply(200, b"x" * 1000000)
        elif self.path == "/slow":
            time.sleep(4)
            self.reply(200, b"late")
        elif self.path == "/trickle":
            self.send_response(200)
            self.send_header("Content-Length", "40")
            self.end_headers()
            try:
                for _ in range(40):
                    self.wfile.write(b"x")
                    self.wfile.flush()
                    time.sleep(0.1)
            except OSError:
                pass
        elif self.path.startswith("/status/"):
            self.reply(int(self.path[8:]), b"status")
        else:
            self.reply(404, b"missing")
    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        self.reply(200, self.rfile.read(length))
class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
server = Server(("127.0.0.1", 0), Handler)
print("READY port=%d" % server.server_address[1], flush=True)
server.serve_forever()
)PY";

// The server is started once for all tests of the suite, so they share its process and must not
// stop it. Cookies are shared too, being kept across requests.
class HttpClient : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_server = new vesk::test::ServerProcess;
    ASSERT_TRUE(s_server->Start({vesk::test::kPython, "-c", kServer}));
    // The script binds port 0, so the system picks a free port. It is known only from the READY
    // line the server prints, hence the base URL is built after Start.
    s_strBase = "http://127.0.0.1:" + s_server->Value("port");
  }
  static void TearDownTestSuite() {
    delete s_server;
    s_server = nullptr;
  }
  // Ends a test at once when the server didn't start or has died, instead of letting each request
  // fail with a misleading connection error.
  void SetUp() override { ASSERT_TRUE(s_server != nullptr && s_server->Running()); }

  // Sends a GET and collects the body. The body is cleared first, so one string can serve several
  // calls, and it may arrive in several blocks, which the sink appends in order.
  static HttpResponse Get(const std::string& path, std::string& body, long timeoutMs = 10000) {
    HttpRequest request;
    request.url = s_strBase + path;
    request.agent = "Vesk";
    request.receiveTimeoutMs = timeoutMs;
    body.clear();
    return HttpPerform(request, [&body](const char* data, size_t size) {
      body.append(data, size);
      return true;
    });
  }

  static vesk::test::ServerProcess* s_server;
  static std::string s_strBase;
};

vesk::test::ServerProcess* HttpClient::s_server = nullptr;
std::string HttpClient::s_strBase;

TEST_F(HttpClient, GetDeliversTheBodyAndTheStatus) {
  std::string body;
  HttpResponse response = Get("/hello", body);
  EXPECT_TRUE(response.ok);
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.stage, HttpStage::kDone);
  EXPECT_EQ(response.failure, HttpFailure::kNone);
  EXPECT_EQ(response.host, "127.0.0.1");
  EXPECT_EQ(body, "hello Vesk no-cache");  // agent and the reload header went out
  response = Get("/status/500", body);
  // ok speaks of the exchange and not of the answer: a caller that needs a good page has to check
  // the status as well.
  EXPECT_TRUE(response.ok);  // the exchange completed; the status tells the rest
  EXPECT_EQ(response.status, 500);
  response = Get("/big", body);
  // A million bytes come in more than one block, so the size shows that none is lost or delivered
  // twice.
  EXPECT_EQ(body.size(), 1'000'000u);
}

TEST_F(HttpClient, PostSendsTheBody) {
  HttpRequest request;
  request.method = vesk::platform::HttpMethod::kPost;
  request.url = s_strBase + "/echo";
  request.headers = {"Content-Type: application/x-www-form-urlencoded"};
  // The length is given because the text holds a zero byte: 9 characters, the zero and "z" make
  // 11. Without it the string would end at the zero, and so would a body sent as a C string.
  request.body = std::string("a=1&b=%26\0z", 11);
  std::string body;
  const HttpResponse response = HttpPerform(request, [&body](const char* data, size_t size) {
    body.append(data, size);
    return true;
  });
  EXPECT_TRUE(response.ok);
  EXPECT_EQ(body, request.body);
}

TEST_F(HttpClient, CookiesAreSharedByAllRequestsUntilCleared) {
  std::string body;
  // Cookies of an earlier test would otherwise show up in the answer compared below.
  vesk::platform::ClearHttpCookies();
  Get("/set", body);
  Get("/cookie", body);
  EXPECT_EQ(body, "session=abc123");
  vesk::platform::ClearHttpCookies();
  Get("/cookie", body);
  EXPECT_EQ(body, "");
}

TEST_F(HttpClient, ASinkCanStopTheTransfer) {
  HttpRequest request;
  request.url = s_strBase + "/big";
  size_t received = 0;
  const HttpResponse response = HttpPerform(request, [&received](const char*, size_t size) {
    // Counts the block before refusing it, so received is above zero. Staying below the full
    // million shows that the transfer ended early.
    received += size;
    return false;
  });
  EXPECT_FALSE(response.ok);
  EXPECT_TRUE(response.aborted);
  EXPECT_EQ(response.failure, HttpFailure::kRefused);
  EXPECT_GT(received, 0u);
  EXPECT_LT(received, 1'000'000u);
}

// libcurl is C code, and an exception must not pass through its frames. It has to be caught inside
// the callback and reported as an aborted transfer, like a sink that returns false.
TEST_F(HttpClient, ASinkThatThrowsEndsTheTransferInsteadOfUnwindingThroughLibcurl) {
  HttpRequest request;
  request.url = s_strBase + "/big";
  const HttpResponse response = HttpPerform(request, [](const char*, size_t) -> bool { throw std::bad_alloc(); });
  EXPECT_FALSE(response.ok);
  EXPECT_TRUE(response.aborted);
}

TEST_F(HttpClient, FailuresTellHowFarTheyGot) {
  std::string body;
  // Nothing arrives for longer than the receive time-out.
  HttpResponse response = Get("/slow", body, 1000);
  EXPECT_FALSE(response.ok);
  EXPECT_NE(response.stage, HttpStage::kConnection);
  EXPECT_FALSE(response.errorText.empty());
  EXPECT_EQ(response.failure, HttpFailure::kTimedOut);

  // A port nobody listens on: refused at the connection.
  HttpRequest request;
  // No sink is given here: HttpPerform accepts nullptr when nobody wants the body.
  request.url = "http://127.0.0.1:1/x";
  response = HttpPerform(request, nullptr);
  EXPECT_FALSE(response.ok);
  EXPECT_EQ(response.stage, HttpStage::kConnection);
  EXPECT_EQ(response.status, 0);
  EXPECT_EQ(response.failure, HttpFailure::kNoConnection);

  request.url = "not a url";
  response = HttpPerform(request, nullptr);
  EXPECT_FALSE(response.ok);
  EXPECT_FALSE(response.errorText.empty());
  EXPECT_EQ(response.failure, HttpFailure::kBadUrl);
  request.url = "ftp://127.0.0.1/x";  // only http and https are spoken
  response = HttpPerform(request, nullptr);
  EXPECT_FALSE(response.ok);
  // A libcurl built for HTTP alone (the Windows build's) does not even read an ftp URL.
  EXPECT_TRUE(response.failure == HttpFailure::kOther || response.failure == HttpFailure::kBadUrl)
      << static_cast<int>(response.failure);
  // The top-level domain .invalid is reserved and never resolves, so the failure lies in the name
  // lookup and not in the connection.
  request.url = "http://nohost.invalid/x";
  response = HttpPerform(request, nullptr);
  EXPECT_FALSE(response.ok);
  EXPECT_EQ(response.failure, HttpFailure::kUnresolved);
  // The abort check ends a request that waits for its reply.
  request.url = s_strBase + "/slow";
  // Says yes at the first question. This sets stopped, while a sink that ends the transfer sets
  // aborted, so a caller can tell the two apart.
  request.abortCheck = [] { return true; };
  response = HttpPerform(request, nullptr);
  EXPECT_FALSE(response.ok);
  EXPECT_TRUE(response.stopped);
  EXPECT_EQ(response.failure, HttpFailure::kStopped);
}

TEST_F(HttpClient, DeadlineEndsAReplyThatKeepsTrickling) {
  // Bytes arrive every 100 ms, well inside the receive time-out; only the deadline ends the exchange.
  HttpRequest request;
  // The whole reply would take 40 bytes * 100 ms = 4 seconds. With a deadline of 1 second, roughly
  // ten bytes arrive before the end.
  request.url = s_strBase + "/trickle";
  request.receiveTimeoutMs = 10000;
  request.deadlineMs = 1000;
  std::string body;
  const auto start = std::chrono::steady_clock::now();
  const HttpResponse response = HttpPerform(request, [&body](const char* data, size_t size) {
    body.append(data, size);
    return true;
  });
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(response.ok);
  // The deadline counts as a time-out and not as an abort, although the sink accepted every block.
  // The stage is kRead, as the body had already begun.
  EXPECT_TRUE(response.timedOut);
  EXPECT_FALSE(response.aborted);
  EXPECT_EQ(response.errorText, "Operation timed out after 1000 milliseconds for the whole exchange");
  EXPECT_EQ(response.failure, HttpFailure::kTimedOut);
  EXPECT_EQ(response.stage, HttpStage::kRead);
  EXPECT_GT(body.size(), 0u);
  EXPECT_LT(body.size(), 40u);
  // The limits leave room around the 1000 ms: a little less for timer differences, more for a busy
  // machine, but still under the 4 seconds of the full reply.
  EXPECT_GE(elapsed, std::chrono::milliseconds(900));
  EXPECT_LT(elapsed, std::chrono::milliseconds(3000));
  // A reply that completes inside the deadline is taken whole.
  request.url = s_strBase + "/hello";
  request.deadlineMs = 5000;
  EXPECT_TRUE(HttpPerform(request, [](const char*, size_t) { return true; }).ok);
}

// The query stays part of the path. Without a port in the URL the scheme decides, 80 for http and
// 443 for https, and a URL without a path gets "/". An empty URL is refused.
TEST(HttpUrl, SplitsHostPortAndPath) {
  std::string host;
  int port = 0;
  std::string path;
  ASSERT_TRUE(vesk::platform::SplitHttpUrl("http://example.test:8080/member/login_act.php?a=1&b=2", host,
                                           port, path));
  EXPECT_EQ(host, "example.test");
  EXPECT_EQ(port, 8080);
  EXPECT_EQ(path, "/member/login_act.php?a=1&b=2");
  ASSERT_TRUE(vesk::platform::SplitHttpUrl("http://10.0.0.1/a/b", host, port, path));
  EXPECT_EQ(port, 80);
  EXPECT_EQ(path, "/a/b");
  ASSERT_TRUE(vesk::platform::SplitHttpUrl("https://h", host, port, path));
  EXPECT_EQ(port, 443);
  EXPECT_EQ(path, "/");
  EXPECT_FALSE(vesk::platform::SplitHttpUrl("", host, port, path));
}

}  // namespace
