/*
 * Starts one server process per suite and steers it through its admin paths: tests plant faults,
 * fixed replies and file descriptions there and read back the requests it received. Before each
 * test both sides are cleared, the server by its reset call and the library by dropping cookies,
 * cached values and settings, since both outlive a single test. The library finds the server
 * through environment variables, which are set in SetUp and removed in TearDown.
 */
#include "control_fixture.h"

#include <stdlib.h>

#include <cstdio>
#include <sstream>

#include "api/session_state.h"
#include "platform/http_client.h"
#include "vesk/vesk.h"

namespace vesk::test {

std::unique_ptr<ControlServer> ControlTest::s_server;

std::vector<std::string> Paths(const std::vector<ReceivedRequest>& requests) {
  std::vector<std::string> paths;
  for (const ReceivedRequest& r : requests) paths.push_back(r.Path());
  return paths;
}

std::vector<std::string> Targets(const std::vector<ReceivedRequest>& requests) {
  std::vector<std::string> targets;
  for (const ReceivedRequest& r : requests) targets.push_back(r.target);
  return targets;
}

bool ControlServer::Start() {
  const std::string userArg = std::string(kUser) + ":" + kPassword;
  const std::string fallbackArg = std::string(kFallbackId) + ":" + kFallbackPassword;
  // Port 0 lets the system pick a free port; Port() and LogPort() read the chosen numbers from the
  // process afterwards.
  return m_process.Start({kPython, SourcePath("devstack/control_server.py"), "--port", "0", "--log-port", "0",
                          "--user", userArg, "--user", fallbackArg, "--check-size", "3145728", "--check-time", "7",
                          "--min-speed", "11", "--use-log-save", "1", "--send-error-log", "1", "--storage",
                          "wem:127.0.0.1:2121:upuser:uppass:7"});
}

std::string ControlServer::Admin(const std::string& method, const std::string& pathAndQuery, const std::string& body,
                                 const std::string& contentType) {
  return AdminCall(Port(), method, pathAndQuery, body, contentType);
}

void ControlServer::Reset() { Admin("POST", "/_admin/reset", "{}"); }

// Called after a login by tests that count requests, so that the login's own are left out. It
// drops planted faults too, so a fault has to be added after this call.
void ControlServer::ForgetRequests() { Admin("POST", "/_admin/reset", R"({"what": "requests,faults"})"); }

void ControlServer::Fault(const std::string& json) { Admin("POST", "/_admin/fault", json); }

void ControlServer::FixedReply(const std::string& path, const std::string& body, int count) {
  // The body travels as a JSON string even when it is JSON itself: {"a":1} is sent as "{\"a\":1}".
  Fault("{\"path\": " + JsonText(path) + ", \"kind\": \"body\", \"count\": " + std::to_string(count) +
        ", \"body\": " + JsonText(body) + "}");
}

std::vector<ReceivedRequest> ControlServer::Requests(const std::string& path) {
  std::string query = "/_admin/requests?format=text";
  // The path goes into the query as it stands, so it must not hold characters such as & or #.
  if (!path.empty()) query += "&path=" + path;
  const std::string text = Admin("GET", query);
  std::vector<ReceivedRequest> out;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    std::vector<std::string> fields;
    size_t start = 0;
    // Cuts the line at its tabs. The text behind the last tab is the final field and is added
    // after the loop, so "7", "log", "POST", "/x", "1" give four fields here and the fifth below.
    for (size_t tab = line.find('\t'); tab != std::string::npos; tab = line.find('\t', start)) {
      fields.push_back(line.substr(start, tab - start));
      start = tab + 1;
    }
    fields.push_back(line.substr(start));
    // Skips what is not a full record; a blank line, for instance, yields one empty field.
    if (fields.size() != 5) continue;
    ReceivedRequest request;
    request.id = std::atoi(fields[0].c_str());
    request.server = fields[1];
    request.method = fields[2];
    request.target = fields[3];
    request.cookie = fields[4] == "1";
    out.push_back(request);
  }
  return out;
}

std::string ControlServer::RequestsJson(const std::string& path) {
  return Admin("GET", "/_admin/requests?path=" + path);
}

std::string ControlServer::RequestBody(int id) { return Admin("GET", "/_admin/request_body?id=" + std::to_string(id)); }

void ControlServer::Seed(const std::string& json) { Admin("POST", "/_admin/seed", json); }

std::string JsonText(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    // Where char is signed, a UTF-8 byte such as 0xEB is negative and would pass the test for
    // control bytes below.
    const auto b = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (b < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", b);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

void ControlTest::SetUpTestSuite() {
  s_server = std::make_unique<ControlServer>();
  ASSERT_TRUE(s_server->Start()) << "control server did not start";
}

void ControlTest::TearDownTestSuite() {
  if (s_server) s_server->Stop();
  s_server.reset();
}

void ControlTest::SetUp() {
  ASSERT_TRUE(s_server && s_server->Port() > 0);
  s_server->Reset();
  // The cookies live in this process, so the server's reset does not touch them; a session from an
  // earlier test would still be sent.
  platform::ClearHttpCookies();
  setenv("VESK_CONTROL_HOST", "127.0.0.1", 1);
  setenv("VESK_CONTROL_PORT", std::to_string(s_server->Port()).c_str(), 1);
  setenv("VESK_LOG_POST_PORT", std::to_string(s_server->LogPort()).c_str(), 1);
  setenv("VESK_FALLBACK_ID", ControlServer::kFallbackId, 1);
  setenv("VESK_FALLBACK_PASSWORD", ControlServer::kFallbackPassword, 1);
  m_strLogDir = MakeTempFolder("control");
  setenv("VESK_LOG_DIR", m_strLogDir.c_str(), 1);
  unsetenv("VESK_LIBRARY_LOG");
  g_fileInfoCache = FileInfoCache();
  g_settings = ClientSettings();
  g_strNewVersionUrl.clear();
}

void ControlTest::TearDown() {
  // Closed first, because its file may lie in the folder removed below.
  g_libLog.Close();
  platform::ClearHttpCookies();
  for (const char* name : {"VESK_CONTROL_HOST", "VESK_CONTROL_PORT", "VESK_LOG_POST_PORT", "VESK_FALLBACK_ID",
                           "VESK_FALLBACK_PASSWORD", "VESK_LOG_DIR", "VESK_LIBRARY_LOG"}) {
    unsetenv(name);
  }
  // Empty when SetUp failed before it made the folder; gtest runs TearDown even then.
  if (!m_strLogDir.empty()) RemoveTree(m_strLogDir);
}

void ControlTest::LoginUser() { ASSERT_EQ(Vesk_Login(ControlServer::kUser, ControlServer::kPassword), 1); }

}  // namespace vesk::test
