// A local control server (devstack/control_server.py) on free loopback ports, shared by the tests of one
// suite and reset before each test, with the library's settings pointed at it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/server_process.h"

namespace vesk::test {

// One request as the control server received it (its text listing).
struct ReceivedRequest {
  int id = 0;
  std::string server;  // "control" or "log"
  std::string method;
  std::string target;  // path and query exactly as sent
  bool cookie = false;  // a Cookie header came with it

  std::string Path() const { return target.substr(0, target.find('?')); }
};

// The paths, or the whole targets, of requests in their order.
std::vector<std::string> Paths(const std::vector<ReceivedRequest>& requests);
std::vector<std::string> Targets(const std::vector<ReceivedRequest>& requests);

class ControlServer {
 public:
  // Accounts of the server: the user and the fallback account.
  static constexpr const char* kUser = "alice";
  static constexpr const char* kPassword = "s3cret+/=&pw";
  static constexpr const char* kFallbackId = "fallback";
  static constexpr const char* kFallbackPassword = "fb pass";

  bool Start();
  void Stop() { m_process.Stop(); }
  int Port() const { return m_process.IntValue("port"); }
  int LogPort() const { return m_process.IntValue("log_port"); }

  // An admin call; the reply body (empty on failure, with a test failure).
  std::string Admin(const std::string& method, const std::string& pathAndQuery, const std::string& body = "",
                    const std::string& contentType = "application/json");
  // Forgets everything: requests, faults, sessions, files, reports.
  void Reset();
  // Forgets the requests and faults only; sessions and files stay.
  void ForgetRequests();
  // Adds a fault from its JSON object.
  void Fault(const std::string& json);
  // A fixed reply body for the next request of path.
  void FixedReply(const std::string& path, const std::string& body, int count = 1);
  std::vector<ReceivedRequest> Requests(const std::string& path = "");
  // The admin API's JSON listing of the requests of path.
  std::string RequestsJson(const std::string& path);
  std::string RequestBody(int id);
  // Seeds a file description from its JSON object.
  void Seed(const std::string& json);

 private:
  ServerProcess m_process;
};

// JSON string literal of text (quotes and backslashes escaped; control bytes as \u00xx).
std::string JsonText(const std::string& text);

class ControlTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;
  void TearDown() override;

  static ControlServer& Server() { return *s_server; }
  // Logs the user in through the export and expects success.
  void LoginUser();

  std::string m_strLogDir;

 private:
  static std::unique_ptr<ControlServer> s_server;
};

}  // namespace vesk::test
