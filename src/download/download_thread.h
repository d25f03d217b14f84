// A piece worker of a download job: fetches one piece from one of its storage servers, over FTP or (for
// dak-type servers in HTTP mode) over HTTP, on a thread of its own. A data piece goes straight into the
// target file at its offset through the job's writer, a checksum piece into its own file in the working
// folder. The result is left in the worker's state, the piece's marks and the worker's error record; the
// job's scheduler starts, restarts and polls it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "control/error_record.h"
#include "control/server_info.h"
#include "download/download_plan.h"
#include "download/download_worker_state.h"
#include "transfer/ftp_client.h"
#include "transfer/http_piece_transfer.h"

class CFileWriter;

class CDownloadThread {
 public:
  CDownloadThread();
  virtual ~CDownloadThread();
  CDownloadThread(const CDownloadThread&) = delete;
  CDownloadThread& operator=(const CDownloadThread&) = delete;

  // Chooses a server and starts the thread; httpFlag asks for HTTP from servers other than zor-type.
  bool StartWorker(bool httpFlag);
  // Moves on to the next server (or to HTTP on the same one) and starts again.
  bool NextServer(bool httpFlag);
  // Starts the piece again over HTTP from its dak-type servers, searched from the first one.
  bool RestartOverHttp();
  // Back to waiting for a second download of the same piece.
  void ResetForRedownload();
  // Bytes received since the previous call.
  uint64_t TakeProgress();
  // Joins a thread whose body has ended (the scheduler calls it once the end is seen); waits for a running
  // body only after raising its stop switches.
  void Join();
  // Frees the transfer clients of a worker whose piece is complete for good.
  void Release();

  int32_t PieceOrder() const { return m_pPiece != nullptr ? m_pPiece->nOrder : -1; }
  uint64_t PieceSize();
  std::string PieceFileName() const { return m_pPiece != nullptr ? m_pPiece->FileName() : std::string(); }
  std::string ServerText() const;
  std::string ServerType() const;
  bool IsChecksumWorker() const { return m_pPiece != nullptr && m_pPiece->IsChecksum(); }
  bool HasPiece() const { return m_pPiece != nullptr; }
  // The FTP client's slow base when it is logged in; a non-zero value sets m_bMeasured.
  uint64_t SlowBase();
  // Bytes of the piece received by the running (or last) transfer: the HTTP count while HTTP runs, else
  // the FTP client's bytes done.
  uint64_t ReceivedNow() const;
  bool AllNonZorTried() const;
  size_t NonZorServerCount() const;
  void ClearErrorRecord();
  bool IsFtpLoggedIn() const;
  void SetFtpStop(bool stop);
  void SetFtpSlowArmed(bool armed);
  void SetHttpStop(bool stop);

  // --- Given by the engine ---
  uint32_t m_nChunkIndex = 0;
  uint32_t m_nPieceIndex = 0;
  PiecePlan* m_pPiece = nullptr;
  uint64_t m_nFileOffset = 0;
  CFileWriter* m_pFileWriter = nullptr;
  uint64_t m_nCheckTime = 5;
  uint64_t m_nCheckSize = 2097152;
  int32_t m_nConnectLevel = 2;
  std::string m_strWorkFolder;
  bool m_bVerify = true;                           // check the piece against its hash
  const std::atomic<bool>* m_pJobPaused = nullptr;  // the job's pause mark

  // --- State shared with the engine ---
  std::atomic<DownloadWorkerState> m_nState{DownloadWorkerState::kWaiting};
  std::atomic<bool> m_bHandled{false};
  std::atomic<bool> m_bPaused{false};
  std::atomic<bool> m_bStopAll{false};
  std::atomic<bool> m_bMeasured{false};
  std::atomic<bool> m_bHttpMode{false};
  std::atomic<bool> m_bHttpActive{false};
  std::atomic<uint32_t> m_nNonZorFails{0};
  std::atomic<uint64_t> m_nReportedBytes{0};
  bool m_bHalfCounted = false;
  bool m_bRedownloaded = false;
  bool m_bSlotHeld = false;  // the worker occupies a running slot
  ErrorRecord m_errorRecord;

 private:
  void FtpPieceDownload();
  void HttpPieceDownload();
  // Waits while paused; false when the worker is to give up (stop while paused).
  bool WaitWhilePaused();
  bool Paused() const;
  void EndFtp(ErrorCode code, const std::string& description, bool done, bool quit);
  void EndFailure(ErrorCode code, const std::string& description, bool done);
  void EndSuccess();
  // Checks a received piece against its hash: a data piece read back through the writer, a checksum
  // piece from its file. Empty when it matches (or checks are off), else the text of the mismatch.
  std::string VerifyPiece(const std::string& localPath);
  std::string LocalPath() const;
  void EnsureClients();
  void SetError(int64_t serverNo, int64_t pieceNo, ErrorCode code, const std::string& description);

  std::unique_ptr<CFtpClient> m_ftp;
  std::unique_ptr<CHttpPieceTransfer> m_http;
  mutable std::mutex m_csClients;  // guards replacing or freeing the two clients against the getters
  std::thread m_thread;
  const ServerInfo* m_pServer = nullptr;
  std::atomic<int32_t> m_nServerPos{-1};
  uint32_t m_nServerIndex = 0;
  std::string m_strServerType = "zor";
  mutable std::mutex m_csServer;  // guards m_pServer and m_strServerType against the scheduler's texts
  uint64_t m_nResumeOffset = 0;
};
