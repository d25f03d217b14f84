// HTTP GET of one piece, its body stored as it arrives: DownloadToFile writes it into a local file (checksum
// pieces), DownloadToShared into the job's target file at the piece's offset through its CFileWriter (data
// pieces). Each call runs the transfer on its own thread and blocks the caller until that thread has
// ended (joined). Other threads may read the received total as progress and raise the stop request
// while a call runs.
//
// Only a 2xx reply is piece data: any other status fails the transfer ("HTTP <status>") and nothing of its
// body is stored.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "platform/http_client.h"

class CFileWriter;
class CRateLimiter;

class CHttpPieceTransfer {
 public:
  static constexpr uint32_t kReadSize = 4096;
  static constexpr long kReceiveTimeoutMs = 300000;  // no byte for 5 minutes ends the transfer
  static constexpr const char* kAgent = "VeskLib";

  CHttpPieceTransfer() = default;
  virtual ~CHttpPieceTransfer();
  CHttpPieceTransfer(const CHttpPieceTransfer&) = delete;
  CHttpPieceTransfer& operator=(const CHttpPieceTransfer&) = delete;

  // Fetches url into localPath: an existing file is written from offset without being truncated, a missing
  // one is created. True when the transfer did not fail; completeness is judged by the received total.
  bool DownloadToFile(const std::string& localPath, const std::string& url, const std::string& second,
                      const std::string& headers, uint64_t offset, uint64_t resumeOffset);
  // Fetches url into the writer's file at offset (each block at offset plus the bytes stored before it).
  bool DownloadToShared(CFileWriter* writer, const std::string& url, const std::string& second,
                        const std::string& headers, uint64_t offset, uint64_t resumeOffset);

  // Asks a running transfer to end (error text "정지"): after its current block, and at once while it waits
  // for the bandwidth limit or for the network (connecting, waiting for the reply or the next body byte).
  void RequestStop();
  // Clears the stop request; a transfer never clears it by itself.
  void ClearStop() { m_bStop = false; }
  bool IsStopRequested() const { return m_bStop.load(); }
  // Body bytes received and stored by the current (or last) transfer.
  uint64_t ReceivedTotal() const { return m_nReceived.load(); }
  bool IsDone() const { return m_bDone.load(); }
  std::string GetErrorText() const;

  // Longest wait for the next byte (connect included); kReceiveTimeoutMs unless changed. A value that is not
  // positive restores kReceiveTimeoutMs (a transfer never waits without limit).
  void SetReceiveTimeoutMs(long milliseconds) {
    m_nReceiveTimeoutMs = milliseconds > 0 ? milliseconds : kReceiveTimeoutMs;
  }
  long ReceiveTimeoutMs() const { return m_nReceiveTimeoutMs.load(); }

  // Most body bytes a transfer stores (the piece's size); 0: no bound. A body with more fails the transfer
  // ("HTTP body longer than the piece") and nothing beyond the bound is stored: the block that would cross
  // it is dropped whole. Kept for later transfers until changed.
  void SetSizeLimit(uint64_t bytes) { m_nSizeLimit = bytes; }
  // Bandwidth limit shared with the job's other transfers, applied to every block (null: none). Set
  // before a transfer starts; the limiter outlives the transfers that use it.
  void SetRateLimiter(CRateLimiter* limiter) { m_pRateLimiter = limiter; }
  uint64_t SizeLimit() const { return m_nSizeLimit.load(); }

 private:
  enum class Target { kFile, kShared };
  // Stores one block of at most the read size; false ends the transfer (the store sets failed and the text).
  using BlockStore = std::function<bool(const char* data, uint32_t length)>;

  // The inputs both transfers share.
  void StoreRequest(const std::string& url, const std::string& second, const std::string& headers,
                    uint64_t offset, uint64_t resumeOffset);
  bool Run(Target target);
  void TransferToFile();
  void TransferToShared();
  // Runs the GET, handing the body to store block by block, each after the bandwidth limit let it pass,
  // with the stop check after each; refusedStatus becomes the status of a reply that is not 2xx (else -1), whose body is never stored.
  vesk::platform::HttpResponse Fetch(const BlockStore& store, long& refusedStatus);
  void SetErrorText(const std::string& text);

  std::string m_strUrl;
  std::string m_strSecond;  // stored; not used by either transfer
  std::string m_strLocalPath;
  std::string m_strHeaders;
  mutable std::mutex m_csError;
  std::string m_strError;
  std::atomic<bool> m_bDone{true};
  uint32_t m_nReadSize = kReadSize;
  std::atomic<uint64_t> m_nReceived{0};
  std::atomic<bool> m_bFailed{false};
  CFileWriter* m_pWriter = nullptr;
  uint64_t m_nOffset = 0;
  uint64_t m_nResumeOffset = 0;  // stored; not used by either transfer
  std::thread m_thread;

  std::atomic<long> m_nReceiveTimeoutMs{kReceiveTimeoutMs};
  std::atomic<uint64_t> m_nSizeLimit{0};
  std::atomic<CRateLimiter*> m_pRateLimiter{nullptr};
  // The stop request, looked at by the transfer thread after every block and whenever RequestStop wakes
  // its wait for the network; set by the job's threads.
  std::atomic<bool> m_bStop{false};
  vesk::platform::HttpWakeup m_wakeup;
  std::mutex m_csRun;  // one transfer at a time per record
};
