/*
 * Runs one HTTP GET at a time and stores its body in blocks. Both download entries hold the run
 * lock, save their inputs and call Run, which resets the result state, starts a thread for the
 * chosen target and joins it. That thread builds a store callback and hands it to Fetch, which
 * checks the size bound, the rate limit and the stop request around every block. The first failure
 * sets the failed flag, and later checks look at that flag so they do not replace its text.
 */
#include "transfer/http_piece_transfer.h"

#include <algorithm>
#include <exception>
#include <functional>
#include <system_error>
#include <vector>

#include "platform/clock.h"
#include "platform/file.h"
#include "platform/http_client.h"
#include "transfer/file_writer.h"
#include "transfer/rate_limiter.h"

namespace {

using vesk::platform::HttpStage;

constexpr size_t kMessageLimit = 255;
constexpr const char* kStopText = "정지";
constexpr const char* kTooLongText = "HTTP body longer than the piece";
// Outside the range of HTTP status codes, so it cannot be mistaken for a refused reply.
constexpr long kNoStatusRefused = -1;

const char* StepName(HttpStage stage) {
  switch (stage) {
    case HttpStage::kConnection: return "Connection";
    case HttpStage::kSendRequest: return "SendRequest";
    case HttpStage::kRead: return "Read";
    case HttpStage::kDone: return "Read";
    case HttpStage::kNone: break;
  }
  return "";
}

// Callers that add a suffix do so after clipping, so a long message cannot push out the tail such
// as ":inex:Read".
std::string Clip(const std::string& message) {
  return message.size() <= kMessageLimit ? message : message.substr(0, kMessageLimit);
}

std::string SystemMessage(int error) { return std::error_code(error, std::generic_category()).message(); }

bool IsSuccessStatus(long status) { return status >= 200 && status <= 299; }

// The extra header text as header lines: one per line end, empty lines dropped.
std::vector<std::string> HeaderLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find_first_of("\r\n", start);
    if (end == std::string::npos) end = text.size();
    if (end > start) lines.push_back(text.substr(start, end - start));
    // Steps over the one line-end character found. For "A: 1\r\nB: 2" the \r ends the first line
    // at 4, the \n at 5 gives an empty line that is dropped, and the second line starts at 6. At
    // the end of the text, start becomes size + 1, which ends the loop.
    start = end + 1;
  }
  return lines;
}

}  // namespace

void CHttpPieceTransfer::RequestStop() {
  // The flag goes up before the wakes: a limiter waiter woken first could look, find no stop and
  // go back to sleep.
  m_bStop = true;
  m_wakeup.Wake();
  if (CRateLimiter* limiter = m_pRateLimiter.load()) limiter->Wake();
}

CHttpPieceTransfer::~CHttpPieceTransfer() {
  RequestStop();
  if (m_thread.joinable()) m_thread.join();
}

bool CHttpPieceTransfer::DownloadToFile(const std::string& localPath, const std::string& url,
                                        const std::string& second, const std::string& headers, uint64_t offset,
                                        uint64_t resumeOffset) {
  // Held until Run returns, so a second call waits and the request fields do not change while the
  // transfer thread reads them.
  std::lock_guard<std::mutex> run(m_csRun);
  m_strLocalPath = localPath;
  m_pWriter = nullptr;
  StoreRequest(url, second, headers, offset, resumeOffset);
  return Run(Target::kFile);
}

bool CHttpPieceTransfer::DownloadToShared(CFileWriter* writer, const std::string& url, const std::string& second,
                                          const std::string& headers, uint64_t offset, uint64_t resumeOffset) {
  std::lock_guard<std::mutex> run(m_csRun);
  m_pWriter = writer;
  StoreRequest(url, second, headers, offset, resumeOffset);
  return Run(Target::kShared);
}

// The caller holds m_csRun and calls this before Run starts the thread.
void CHttpPieceTransfer::StoreRequest(const std::string& url, const std::string& second,
                                      const std::string& headers, uint64_t offset, uint64_t resumeOffset) {
  m_strUrl = url;
  m_strSecond = second;
  m_strHeaders = headers;
  m_nOffset = offset;
  m_nResumeOffset = resumeOffset;
}

std::string CHttpPieceTransfer::GetErrorText() const {
  std::lock_guard<std::mutex> guard(m_csError);
  return m_strError;
}

void CHttpPieceTransfer::SetErrorText(const std::string& text) {
  std::lock_guard<std::mutex> guard(m_csError);
  m_strError = text;
}

bool CHttpPieceTransfer::Run(Target target) {
  SetErrorText("");
  m_bDone = false;
  m_bFailed = false;
  // The stop request is left as it is: one raised before the start (while the caller prepared it) ends the
  // transfer at once. The caller clears it before each attempt.
  m_nReceived = 0;
  m_nReadSize = kReadSize;
  try {
    m_thread = std::thread([this, target] {
      // An exception that left the thread function would terminate the process, so it becomes a
      // failed transfer here.
      try {
        if (target == Target::kFile) {
          TransferToFile();
        } else {
          TransferToShared();
        }
      } catch (const std::exception& error) {
        SetErrorText(Clip(error.what()));
        m_bFailed = true;
      } catch (...) {
        m_bFailed = true;
      }
      m_bDone = true;
    });
  } catch (const std::system_error&) {
    m_bDone = true;
    // No thread ran, so m_bFailed is still false and cannot give the result.
    return false;
  }
  // The join comes before the flag is read, so the result is final.
  m_thread.join();
  return !m_bFailed;
}

vesk::platform::HttpResponse CHttpPieceTransfer::Fetch(const BlockStore& store, long& refusedStatus) {
  vesk::platform::HttpRequest request;
  request.url = m_strUrl;
  request.agent = kAgent;
  request.headers = HeaderLines(m_strHeaders);
  request.receiveTimeoutMs = m_nReceiveTimeoutMs;
  request.reload = true;
  request.bufferSize = m_nReadSize;
  refusedStatus = kNoStatusRefused;
  // The status is kept in the caller's variable, so that the caller can tell a refused reply from
  // a network error.
  request.acceptStatus = [&refusedStatus](long status) {
    if (IsSuccessStatus(status)) return true;
    refusedStatus = status;
    return false;
  };
  // A stop request also ends a transfer that waits for its next byte.
  request.abortCheck = [this] { return m_bStop.load(); };
  request.wakeup = &m_wakeup;
  const uint32_t readSize = m_nReadSize;
  const uint64_t limit = m_nSizeLimit;
  CRateLimiter* const rateLimiter = m_pRateLimiter.load();
  const auto sink = [&](const char* data, size_t size) {
    while (size > 0) {
      // Cuts what arrived to the read size: 10000 bytes pass as 4096, 4096 and 1808.
      const uint32_t block = static_cast<uint32_t>(std::min<size_t>(size, readSize));
      // Nothing is stored beyond the piece: a longer body is some other file.
      if (limit != 0 && m_nReceived + block > limit) {
        SetErrorText(kTooLongText);
        m_bFailed = true;
        return false;
      }
      // Waits before the block is stored; false means a stop was requested during the wait, and
      // the block is dropped.
      if (rateLimiter != nullptr && !rateLimiter->Acquire(block, [this] { return m_bStop.load(); })) {
        SetErrorText(kStopText);
        m_bFailed = true;
        return false;
      }
      if (!store(data, block)) return false;
      // Counted only after the store succeeded: the total is progress for other threads and also
      // the write position of a shared download.
      m_nReceived += block;
      if (m_bStop) {
        SetErrorText(kStopText);
        m_bFailed = true;
        return false;
      }
      data += block;
      size -= block;
    }
    return true;
  };
  vesk::platform::HttpResponse response = vesk::platform::HttpPerform(request, sink);
  // Covers a stop that ended the request outside the sink; a failure the sink already noted keeps
  // its own text.
  if (response.stopped && !m_bFailed) {
    SetErrorText(kStopText);
    m_bFailed = true;
  }
  // A reply without a body never reaches the status check before the sink.
  if (refusedStatus == kNoStatusRefused && response.ok && !IsSuccessStatus(response.status)) {
    refusedStatus = response.status;
  }
  return response;
}

void CHttpPieceTransfer::TransferToFile() {
  if (m_strLocalPath.empty()) {
    SetErrorText("Local Path is Empty");
    m_bFailed = true;
    return;
  }
  std::string host;
  std::string path;
  int port = 0;
  if (!vesk::platform::SplitHttpUrl(m_strUrl, host, port, path)) {
    SetErrorText("Invalid URL:inex:");
    m_bFailed = true;
    return;
  }

  vesk::platform::File file;
  // Looked up before Open, which creates a missing file and would hide the difference.
  const bool existed = vesk::platform::FileSize(m_strLocalPath) >= 0;
  // Opened for writing without truncation: an existing file keeps what lies outside the new bytes.
  if (!file.Open(m_strLocalPath, vesk::platform::File::Mode::kReadWrite)) {
    SetErrorText("File Open Fail");
    m_bFailed = true;
    return;
  }
  if (existed && !file.Seek(m_nOffset)) {
    SetErrorText(Clip(SystemMessage(file.LastError())) + ":flex:");
    m_bFailed = true;
    return;
  }

  const BlockStore store = [this, &file](const char* data, uint32_t length) {
    // Written straight to the system (no user-space buffer), so every block is in the file when it returns.
    const int64_t written = file.Write(data, length);
    // A short write counts as a failure, and its block is not added to the received total.
    if (written == static_cast<int64_t>(length)) return true;
    SetErrorText(Clip(SystemMessage(file.LastError())) + ":flex:Read");
    m_bFailed = true;
    return false;
  };
  long refusedStatus = kNoStatusRefused;
  const vesk::platform::HttpResponse response = Fetch(store, refusedStatus);
  // A failure noted during the transfer already has its cause. Otherwise the refused status is
  // looked at before the general error, giving for example "HTTP 404:inex:Read".
  if (!m_bFailed) {
    if (refusedStatus != kNoStatusRefused) {
      SetErrorText("HTTP " + std::to_string(refusedStatus) + ":inex:Read");
      m_bFailed = true;
    } else if (!response.ok) {
      SetErrorText(Clip(response.errorText) + ":inex:" + StepName(response.stage));
      m_bFailed = true;
    }
  }
  // Nothing written, nothing to put on the disk: a stopped or refused transfer ends without waiting for it.
  if (m_nReceived > 0) file.Sync();
  file.Close();
}

// Opens, syncs and closes nothing, since the file is reached only through the caller's writer; its
// error texts carry no step suffix.
void CHttpPieceTransfer::TransferToShared() {
  if (m_pWriter == nullptr) {
    SetErrorText("Writer is NULL");
    m_bFailed = true;
    return;
  }
  CFileWriter* writer = m_pWriter;
  const uint64_t offset = m_nOffset;
  const BlockStore store = [this, writer, offset](const char* data, uint32_t length) {
    // The position is given with each write: a piece at offset 8192 with 4096 bytes received
    // writes its next block at 12288.
    if (writer->Write(data, offset + m_nReceived.load(), length)) return true;
    m_bFailed = true;
    return false;
  };
  long refusedStatus = kNoStatusRefused;
  const vesk::platform::HttpResponse response = Fetch(store, refusedStatus);
  if (!m_bFailed) {
    if (refusedStatus != kNoStatusRefused) {
      SetErrorText("HTTP " + std::to_string(refusedStatus));
      m_bFailed = true;
    } else if (!response.ok) {
      SetErrorText(Clip(response.errorText));
      m_bFailed = true;
    }
  }
}
