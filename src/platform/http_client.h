// HTTP client over libcurl, standing in for the system HTTP service: one GET or form POST per call, the body
// handed to a sink as it arrives. All requests of the process share one cookie store, so a session cookie
// set by one reply travels with every later request, from any thread. The proxy is taken from the
// environment (http_proxy, https_proxy, no_proxy) as libcurl reads it; port 443 is spoken over TLS with
// certificate checks. Each thread keeps the connections of its requests open for its next ones (a thread
// that sends several control-server requests connects once).
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace vesk::platform {

// Lets another thread end the wait of a running request at once, so that it asks its abort check again
// (a request given one waits for activity, its time-out or a Wake, with no periodic look). Wake may come
// before, during or after the request: one during it is never lost.
class HttpWakeup {
 public:
  void Wake();

 private:
  friend class HttpWakeupUse;
  std::mutex m_cs;
  void* m_pMulti = nullptr;  // the running request's multi handle, under m_cs
};

// The two methods a request may use.
enum class HttpMethod { kGet, kPost };

struct HttpRequest {
  HttpMethod method = HttpMethod::kGet;
  std::string url;
  std::string agent;
  std::vector<std::string> headers;  // extra header lines, without line ends
  std::string body;                  // POST body
  long receiveTimeoutMs = 60000;     // fail when no byte arrives for this long (also bounds the connect)
  // Fail when the whole exchange (connect, request, reply) takes longer than this, however steadily bytes
  // arrive; the failure is that of a receive time-out. 0: no such limit.
  long deadlineMs = 0;
  bool reload = true;                // ask every cache on the way for a fresh copy
  size_t bufferSize = 0;             // largest block handed to the sink; 0 leaves libcurl's default
  // Asked once with the reply's status before the first body block reaches the sink; returning false ends
  // the transfer (the response is then aborted) without handing any of the body to the sink. Empty accepts
  // every status. A reply without a body never asks: check the response's status afterwards.
  std::function<bool(long status)> acceptStatus;
  // Asked while the request runs, also while nothing arrives (connecting, waiting for the reply or for the
  // next body byte): after each activity, after every Wake of the wakeup, and at least every 50 ms when no
  // wakeup is given; returning true (or throwing) ends the request at once, and the response is then
  // stopped. Empty never ends it. Called on the thread that runs HttpPerform.
  std::function<bool()> abortCheck;
  // Ends the request's waits from another thread (see HttpWakeup); optional. Must outlive the request.
  HttpWakeup* wakeup = nullptr;
};

// How far a request got before it ended.
enum class HttpStage { kNone, kConnection, kSendRequest, kRead, kDone };

// Why an exchange did not complete, read from libcurl's result code (never from its message).
enum class HttpFailure {
  kNone,            // the exchange completed (any status)
  kBadUrl,          // the URL could not be read
  kStopped,         // the abort check ended it
  kRefused,         // the status check or the sink ended it
  kTimedOut,        // nothing arrived for the receive time-out, or the deadline passed
  kUnresolved,      // the host name (or the proxy's) could not be resolved
  kNoConnection,    // no connection could be made (refused, unreachable, no TLS handshake)
  kConnectionLost,  // the connection broke while the request or the reply was on its way
  kOther,           // anything else: a reply that is no HTTP, one that ended early, no memory
};

struct HttpResponse {
  bool ok = false;        // the exchange completed (any status)
  bool aborted = false;   // the sink asked to stop
  bool timedOut = false;  // nothing arrived for the receive time-out, or the deadline passed
  bool stopped = false;   // abortCheck asked to stop
  long status = 0;        // HTTP status, 0 when no reply header arrived
  HttpStage stage = HttpStage::kNone;
  std::string host;       // server and port the URL names
  int port = 0;
  std::string errorText;  // libcurl's message when !ok
  HttpFailure failure = HttpFailure::kNone;  // why !ok
};

// Receives each block of the body; returning false stops the transfer.
using HttpBodySink = std::function<bool(const char* data, size_t size)>;

HttpResponse HttpPerform(const HttpRequest& request, const HttpBodySink& sink);

// Splits an http(s) URL into host, port (the scheme's default when none is given) and path with query.
bool SplitHttpUrl(const std::string& url, std::string& host, int& port, std::string& pathAndQuery);

// Forgets every cookie of the process-wide store.
void ClearHttpCookies();

}  // namespace vesk::platform
