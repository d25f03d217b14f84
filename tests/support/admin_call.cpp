#include <gtest/gtest.h>

#include <string>

#include "platform/http_client.h"
#include "support/server_process.h"

namespace vesk::test {

std::string AdminCall(int port, const std::string& method, const std::string& pathAndQuery, const std::string& body,
                      const std::string& contentType) {
  platform::HttpRequest request;
  // A method other than the exact text "POST" goes out as a GET.
  request.method = method == "POST" ? platform::HttpMethod::kPost : platform::HttpMethod::kGet;
  request.url = "http://127.0.0.1:" + std::to_string(port) + pathAndQuery;
  request.agent = "vesk-test-admin";
  request.body = body;
  request.receiveTimeoutMs = 10000;
  if (method == "POST" && !contentType.empty()) request.headers.push_back("Content-Type: " + contentType);
  std::string reply;
  const platform::HttpResponse response = platform::HttpPerform(request, [&reply](const char* data, size_t size) {
    reply.append(data, size);
    return true;
  });
  EXPECT_TRUE(response.ok) << pathAndQuery << ": " << response.errorText;
  EXPECT_EQ(response.status, 200) << pathAndQuery << ": " << reply;
  return reply;
}

}  // namespace vesk::test
