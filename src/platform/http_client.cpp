#include "platform/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace vesk::platform {
namespace {

struct SharedState {
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
};

void LockShare(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  static_cast<SharedState*>(user)->locks[static_cast<size_t>(data)].lock();
}

void UnlockShare(CURL*, curl_lock_data data, void* user) {
  static_cast<SharedState*>(user)->locks[static_cast<size_t>(data)].unlock();
}

SharedState& Shared() {
  // Lives for the whole process: libcurl's global state is never torn down while threads may still use it.
  static SharedState* state = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    auto* created = new SharedState;
    created->share = curl_share_init();
    if (created->share != nullptr) {
      curl_share_setopt(created->share, CURLSHOPT_LOCKFUNC, LockShare);
      curl_share_setopt(created->share, CURLSHOPT_UNLOCKFUNC, UnlockShare);
      curl_share_setopt(created->share, CURLSHOPT_USERDATA, created);
      curl_share_setopt(created->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE);
      curl_share_setopt(created->share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    }
    return created;
  }();
  return *state;
}

using SteadyClock = std::chrono::steady_clock;

// Longest wait for activity between two looks at the abort check.
constexpr int kPollSliceMs = 50;

struct SinkContext {
  bool stopped = false;  // the request's abort check ended it
  const HttpBodySink* sink = nullptr;
  bool aborted = false;
  CURL* curl = nullptr;
  const std::function<bool(long)>* acceptStatus = nullptr;
  bool statusChecked = false;
  // Receive time-out: the exchange fails when nothing at all has moved for timeoutMs.
  long timeoutMs = 0;
  // Deadline: the exchange fails once deadlineMs have passed since its start.
  long deadlineMs = 0;
  bool timedOut = false;
  bool deadlinePassed = false;
  SteadyClock::time_point start = SteadyClock::now();
  SteadyClock::time_point lastActivity = start;
  curl_off_t lastUp = 0;
  curl_off_t lastDown = 0;
};

// Nothing at all has moved for the receive time-out.
bool ReceiveTimedOut(SinkContext& context) {
  if (context.timeoutMs <= 0) return false;
  if (SteadyClock::now() - context.lastActivity < std::chrono::milliseconds(context.timeoutMs)) return false;
  context.timedOut = true;
  return true;
}

size_t ReceiveHeader(char*, size_t size, size_t count, void* user) {
  static_cast<SinkContext*>(user)->lastActivity = SteadyClock::now();
  return size * count;
}

// The whole exchange has taken longer than its deadline.
bool DeadlinePassed(SinkContext* context, SteadyClock::time_point now) {
  if (context->deadlineMs <= 0 || now - context->start < std::chrono::milliseconds(context->deadlineMs)) return false;
  context->timedOut = true;
  context->deadlinePassed = true;
  return true;
}

int WatchActivity(void* user, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded) {
  auto* context = static_cast<SinkContext*>(user);
  const SteadyClock::time_point now = SteadyClock::now();
  if (DeadlinePassed(context, now)) return 1;
  if (downloaded != context->lastDown || uploaded != context->lastUp) {
    context->lastDown = downloaded;
    context->lastUp = uploaded;
    context->lastActivity = now;
    return 0;
  }
  return ReceiveTimedOut(*context) ? 1 : 0;
}

size_t WriteBodyBlock(char* data, size_t bytes, SinkContext* context) {
  context->lastActivity = SteadyClock::now();
  if (!context->statusChecked) {
    context->statusChecked = true;
    if (context->acceptStatus != nullptr && *context->acceptStatus) {
      long status = 0;
      curl_easy_getinfo(context->curl, CURLINFO_RESPONSE_CODE, &status);
      if (!(*context->acceptStatus)(status)) {
        context->aborted = true;
        return CURL_WRITEFUNC_ERROR;
      }
    }
  }
  if (context->sink != nullptr && *context->sink && !(*context->sink)(data, bytes)) {
    context->aborted = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return bytes;
}

// libcurl is C: nothing thrown by a sink (out of memory while collecting a reply, say) may cross it. Such a
// failure ends the transfer as an abort.
size_t WriteBody(char* data, size_t size, size_t count, void* user) {
  auto* context = static_cast<SinkContext*>(user);
  const size_t bytes = size * count;
  if (bytes == 0) return 0;
  try {
    return WriteBodyBlock(data, bytes, context);
  } catch (...) {
    context->aborted = true;
    return CURL_WRITEFUNC_ERROR;
  }
}

// The request's abort check; one that throws counts as asking to stop.
bool AbortAsked(const HttpRequest& request) {
  if (!request.abortCheck) return false;
  try {
    return request.abortCheck();
  } catch (...) {
    return true;
  }
}

// The multi handle of the calling thread, made at its first request and kept until the thread ends: its
// connection cache keeps a connection open after a request, so the thread's next request to the same
// server (the control server's reports from one job thread, say) goes over it without a new connect.
CURLM* ThreadMulti() {
  struct Holder {
    CURLM* multi = nullptr;
    ~Holder() {
      if (multi != nullptr) curl_multi_cleanup(multi);
    }
  };
  thread_local Holder holder;
  if (holder.multi == nullptr) holder.multi = curl_multi_init();
  return holder.multi;
}

// Milliseconds until the receive time-out or the deadline comes, whichever is first (at least 1, at most
// a minute: libcurl's own timers end a poll earlier when they are due).
int MillisecondsToNextLimit(const SinkContext& context) {
  using std::chrono::milliseconds;
  const SteadyClock::time_point now = SteadyClock::now();
  SteadyClock::time_point next = now + std::chrono::minutes(1);
  if (context.timeoutMs > 0) next = std::min(next, context.lastActivity + milliseconds(context.timeoutMs));
  if (context.deadlineMs > 0) next = std::min(next, context.start + milliseconds(context.deadlineMs));
  const auto left = std::chrono::ceil<milliseconds>(next - now).count();
  return left < 1 ? 1 : static_cast<int>(left);
}

}  // namespace

// Registers a running request's multi handle with its wakeup for as long as it runs.
class HttpWakeupUse {
 public:
  HttpWakeupUse(HttpWakeup* wakeup, CURLM* multi) : m_pWakeup(wakeup) {
    if (m_pWakeup == nullptr) return;
    std::lock_guard<std::mutex> guard(m_pWakeup->m_cs);
    m_pWakeup->m_pMulti = multi;
  }
  ~HttpWakeupUse() {
    if (m_pWakeup == nullptr) return;
    std::lock_guard<std::mutex> guard(m_pWakeup->m_cs);
    m_pWakeup->m_pMulti = nullptr;
  }
  HttpWakeupUse(const HttpWakeupUse&) = delete;
  HttpWakeupUse& operator=(const HttpWakeupUse&) = delete;

 private:
  HttpWakeup* m_pWakeup;
};

void HttpWakeup::Wake() {
  std::lock_guard<std::mutex> guard(m_cs);
  // A poll that is running, or about to run, returns at once.
  if (m_pMulti != nullptr) curl_multi_wakeup(static_cast<CURLM*>(m_pMulti));
}

namespace {

// Runs the prepared easy handle to its end, as curl_easy_perform would, but asks the abort check, the
// receive time-out and the deadline after every activity and at their moment, so none waits for
// libcurl's next progress call (which comes only about once a second while nothing moves). Without a
// wakeup the abort check is also asked every kPollSliceMs.
CURLcode RunTransfer(CURL* curl, const HttpRequest& request, SinkContext& context) {
  CURLM* multi = ThreadMulti();
  if (multi == nullptr) return CURLE_OUT_OF_MEMORY;
  if (curl_multi_add_handle(multi, curl) != CURLM_OK) return CURLE_OUT_OF_MEMORY;
  // Registered before the first look at the abort check (a Wake after that look ends the next poll), and
  // unregistered before the handle goes.
  auto use = std::make_unique<HttpWakeupUse>(request.wakeup, multi);
  CURLcode code = CURLE_OK;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      code = CURLE_OUT_OF_MEMORY;
      break;
    }
    bool finished = false;
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
      if (message->msg == CURLMSG_DONE && message->easy_handle == curl) {
        code = message->data.result;
        finished = true;
      }
    }
    if (finished) break;
    if (running == 0) {
      code = CURLE_GOT_NOTHING;
      break;
    }
    if (AbortAsked(request)) {
      context.stopped = true;
      code = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    if (ReceiveTimedOut(context) || DeadlinePassed(&context, SteadyClock::now())) {
      code = CURLE_OPERATION_TIMEDOUT;
      break;
    }
    const int wait = MillisecondsToNextLimit(context);
    curl_multi_poll(multi, nullptr, 0, request.wakeup != nullptr ? wait : std::min(wait, kPollSliceMs), nullptr);
  }
  use.reset();
  curl_multi_remove_handle(multi, curl);
  return code;
}

}  // namespace

bool SplitHttpUrl(const std::string& url, std::string& host, int& port, std::string& pathAndQuery) {
  Shared();
  CURLU* handle = curl_url();
  if (handle == nullptr) return false;
  bool ok = curl_url_set(handle, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
  char* part = nullptr;
  if (ok && curl_url_get(handle, CURLUPART_HOST, &part, 0) == CURLUE_OK) {
    host = part;
    curl_free(part);
  } else {
    ok = false;
  }
  if (ok && curl_url_get(handle, CURLUPART_PORT, &part, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    port = std::atoi(part);
    curl_free(part);
  } else {
    ok = false;
  }
  if (ok) {
    pathAndQuery.clear();
    if (curl_url_get(handle, CURLUPART_PATH, &part, 0) == CURLUE_OK) {
      pathAndQuery = part;
      curl_free(part);
    }
    if (curl_url_get(handle, CURLUPART_QUERY, &part, 0) == CURLUE_OK) {
      pathAndQuery += "?";
      pathAndQuery += part;
      curl_free(part);
    }
  }
  curl_url_cleanup(handle);
  return ok;
}

namespace {

// The header lines of the request: the no-cache pair when it asks for a fresh copy, then its own.
curl_slist* RequestHeaders(const HttpRequest& request) {
  curl_slist* headers = nullptr;
  if (request.reload) {
    headers = curl_slist_append(headers, "Cache-Control: no-cache");
    headers = curl_slist_append(headers, "Pragma: no-cache");
  }
  for (const std::string& line : request.headers) headers = curl_slist_append(headers, line.c_str());
  return headers;
}

// Sets the request's options on the easy handle: where, how, the shared store, the time-outs and the
// callbacks that feed the context.
void SetRequestOptions(CURL* curl, const HttpRequest& request, const std::string& url, SinkContext& context,
                       curl_slist* headers, char* errorBuffer) {
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errorBuffer);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_SHARE, Shared().share);
  curl_easy_setopt(curl, CURLOPT_COOKIEFILE, "");  // cookie engine on; the store is the shared one
  if (!request.agent.empty()) curl_easy_setopt(curl, CURLOPT_USERAGENT, request.agent.c_str());
  if (headers != nullptr) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  if (context.timeoutMs > 0) curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, context.timeoutMs);
  // The progress callback runs at least about once a second, also while nothing arrives.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, WatchActivity);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &context);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, ReceiveHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &context);
  if (request.bufferSize > 0) curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, static_cast<long>(request.bufferSize));
  if (request.method == HttpMethod::kPost) {
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  } else {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, WriteBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &context);
}

// Why a transfer that ended with code did not complete: what the context saw first, then libcurl's code
// (and, for a broken connection, the system's error).
HttpFailure FailureOf(CURL* curl, CURLcode code, const SinkContext& context) {
  if (context.aborted) return HttpFailure::kRefused;
  if (context.stopped) return HttpFailure::kStopped;
  if (context.timedOut) return HttpFailure::kTimedOut;
  switch (code) {
    case CURLE_OK:
      return HttpFailure::kNone;
    case CURLE_OPERATION_TIMEDOUT:
      return HttpFailure::kTimedOut;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return HttpFailure::kUnresolved;
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
      return HttpFailure::kNoConnection;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR: {
      // A connection that the system gave up on for silence is one that timed out.
      long error = 0;
      curl_easy_getinfo(curl, CURLINFO_OS_ERRNO, &error);
      return error == ETIMEDOUT ? HttpFailure::kTimedOut : HttpFailure::kConnectionLost;
    }
    default:
      return HttpFailure::kOther;
  }
}

// The error text of a failed transfer: the library's own words for a stop and its two time limits,
// libcurl's message otherwise.
std::string FailureText(CURLcode code, const SinkContext& context, const char* errorBuffer) {
  if (context.stopped) return "Stopped by the caller";
  if (context.deadlinePassed) {
    return "Operation timed out after " + std::to_string(context.deadlineMs) +
           " milliseconds for the whole exchange";
  }
  if (context.timedOut) {
    return "Operation timed out after " + std::to_string(context.timeoutMs) +
           " milliseconds with no byte received";
  }
  return errorBuffer[0] != '\0' ? errorBuffer : curl_easy_strerror(code);
}

// Fills the response from the ended transfer: status, flags, and for a failure its kind, text and stage.
void ReadOutcome(CURL* curl, CURLcode code, const SinkContext& context, const char* errorBuffer,
                 HttpResponse& response) {
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
  long connectedSocket = 0;
  curl_off_t connectTime = 0;
  curl_easy_getinfo(curl, CURLINFO_CONNECT_TIME_T, &connectTime);
  curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &connectedSocket);
  response.aborted = context.aborted;
  response.timedOut = context.timedOut;
  response.stopped = context.stopped;
  if (code == CURLE_OK) {
    response.ok = true;
    response.stage = HttpStage::kDone;
    return;
  }
  response.failure = FailureOf(curl, code, context);
  response.errorText = FailureText(code, context, errorBuffer);
  if (response.status > 0) {
    response.stage = HttpStage::kRead;
  } else if (connectTime > 0 || connectedSocket > 0) {
    response.stage = HttpStage::kSendRequest;
  } else {
    response.stage = HttpStage::kConnection;
  }
}

}  // namespace

HttpResponse HttpPerform(const HttpRequest& request, const HttpBodySink& sink) {
  HttpResponse response;
  Shared();
  std::string path;
  if (!SplitHttpUrl(request.url, response.host, response.port, path)) {
    response.errorText = "URL using bad/illegal format or missing URL";
    response.failure = HttpFailure::kBadUrl;
    return response;
  }
  std::string url = request.url;
  // A request to port 443 is always made over TLS, as the system service does for its secure flag.
  if (response.port == 443 && url.rfind("http://", 0) == 0) url = "https://" + url.substr(7);

  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    response.errorText = "Out of memory";
    response.failure = HttpFailure::kOther;
    return response;
  }
  char errorBuffer[CURL_ERROR_SIZE] = {0};
  SinkContext context;
  context.sink = &sink;
  context.curl = curl;
  context.acceptStatus = &request.acceptStatus;
  context.timeoutMs = request.receiveTimeoutMs > 0 ? request.receiveTimeoutMs : 0;
  context.deadlineMs = request.deadlineMs > 0 ? request.deadlineMs : 0;
  curl_slist* headers = RequestHeaders(request);
  SetRequestOptions(curl, request, url, context, headers, errorBuffer);
  const CURLcode code = RunTransfer(curl, request, context);
  ReadOutcome(curl, code, context, errorBuffer, response);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  return response;
}

void ClearHttpCookies() {
  SharedState& shared = Shared();
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return;
  curl_easy_setopt(curl, CURLOPT_SHARE, shared.share);
  curl_easy_setopt(curl, CURLOPT_COOKIELIST, "ALL");
  curl_easy_cleanup(curl);
}

}  // namespace vesk::platform
