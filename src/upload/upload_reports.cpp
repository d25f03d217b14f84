// Completion reports of an upload job: per piece, per chunk, for the whole file, and the final status.
#include <chrono>

#include "control/upload_complete.h"
#include "control/upload_state.h"
#include "upload/upload.h"
#include "upload/upload_text.h"

using vesk::upload::Format;

// Runs on the report thread, one order at a time. A false return makes RunReports call it once
// more with the same arguments, so the piece report is then sent again from the start. Missing
// upload info or a zero file number is only logged and does not hold the report back.
bool CUpload::RequestUploadComplete(UploadData& item, bool rebuildable) {
  const int64_t fileNo = m_nFileNo;
  if (!HasUploadInfo()) Log("RequestUploadComplete() -> m_pUploadInfoResponse Is NULL");
  if (fileNo == 0) Log("RequestUploadComplete() -> FileNo Is NULL");
  const ServerInfo* server = item.AcceptingServer();
  // An item without an accepting server is still reported, with server number 0 and an empty type.
  const int64_t serverNo = server != nullptr ? server->nServerNo : 0;
  CUploadComplete piece;
  const bool ok = piece.Report(item.order, item.chunkNo, item.pieceHash, fileNo,
                               static_cast<int64_t>(item.pieceSize), server != nullptr ? server->sType : "",
                               static_cast<int32_t>(serverNo));
  Log(Format("RD 완료 -> %s(%" PRId64 "):%" PRIu64 " - %d/%d", item.pieceHash.c_str(), fileNo, item.pieceSize,
             item.chunkNo, item.order));
  if (!ok) {
    const std::string line = Format("Request 전송실패:%" PRId64 "-%s-%s", fileNo, item.chunkHash.c_str(),
                                    piece.GetMessage().c_str());
    Log(line);
    RecordError(serverNo, fileNo, ::ErrorCode::kRequestFailed, line, true);
    Log("RD 완료 -> bResult False: " + piece.GetMessage());
    return false;
  }
  // Listed before the chunk loop below, because this checksum piece may itself be the one that
  // makes its chunk rebuildable. The list holds plain pointers; the destructor empties it before
  // it destroys the workers.
  if (item.isChecksum) {
    m_doneChecksums.push_back(&item);
    Log(Format("CK 완료 -> %s(%" PRId64 "/%" PRIu64 ") - %d", item.chunkHash.c_str(), fileNo, item.chunkSize,
               item.chunkNo));
  }
  // ChunkDone sets this once completed >= count. With a count of 3, the third stored piece sets
  // it, and so does each later one of that chunk.
  if (rebuildable) {
    for (UploadData* done : m_doneChecksums) {
      if (done->chunkNo != item.chunkNo) continue;
      CUploadComplete chunk;
      // Order -1 with a real chunk number reports the chunk as a whole: its own hash and size, and
      // no server.
      if (!chunk.Report(-1, done->chunkNo, done->chunkHash, fileNo, static_cast<int64_t>(done->chunkSize), "", 0)) {
        const std::string line = Format("Request 전송실패(checksum):%" PRId64 "-%s-%s", fileNo,
                                        done->chunkHash.c_str(), chunk.GetMessage().c_str());
        Log(line);
        RecordError(serverNo, fileNo, ::ErrorCode::kRequestFailed, line, true);
        return false;
      }
      Log(Format("RequestUploadComplete() : Chunk 완료 -> %s(%" PRId64 "/%" PRIu64 ") - %d", item.chunkHash.c_str(),
                 fileNo, done->chunkSize, done->chunkNo));
    }
  }
  if (item.isChecksum && item.isLastChunk) {
    Log(Format("RequestUploadComplete() : Last Cunk CheckSum(%s/%" PRId64 "/%" PRIu64 ")", FullHash().c_str(),
               fileNo, m_nFileSize));
  }
  return true;
}

bool CUpload::RequestUploadCompleteFile(bool success) {
  // RequestStop raises this flag too, so a stop ends the wait even when no hash was finished.
  m_signal.Wait([this] { return m_bFullHashDone.load(); });
  int64_t fileNo = 0;
  std::string fullHash;
  int64_t size = 0;
  {
    // Copied under the lock, so that it is not held while the reports below are sent.
    std::lock_guard<std::mutex> guard(m_csUploadInfo);
    if (!m_pUploadInfoResponse) {
      fileNo = -1;
    } else {
      fileNo = m_pUploadInfoResponse->nFileNo;
      fullHash = m_pUploadInfoResponse->sFullHash;
      size = m_pUploadInfoResponse->nSize;
    }
  }
  if (fileNo == -1) {
    Log("RequestUploadCompleteFile() : UpRes is NULL");
    return false;
  }
  CUploadComplete report;
  // Order and chunk both -1 stand for the whole file.
  bool ok = report.Report(-1, -1, fullHash, fileNo, 0, "", 0);
  const std::string values = Format("(%s/%" PRId64 "/%" PRId64 ")", fullHash.c_str(), fileNo, size);
  Log("RequestUploadCompleteFile() : Last Cunk CheckSum" + values);
  // RequestUploadStatus takes the file number from this member, so it is set before either call
  // below.
  m_nFileNo = fileNo;
  if (ok) return RequestUploadStatus(success);
  // The second try comes 100 ms later (sooner when the job is stopped meanwhile).
  m_signal.WaitUnlocked(JobSignal::Clock::now() + std::chrono::milliseconds(100),
                        [this] { return m_bStop.load(); });
  CUploadComplete again;
  ok = again.Report(-1, -1, fullHash, fileNo, 0, "", 0);
  if (ok) return RequestUploadStatus(success);
  // The failure is recorded before the failed status, which reports the job's record and keeps its code as
  // the cause the host reads.
  const std::string line = Format("Request 전송실패(last checksum):%" PRId64 "-%s", fileNo, fullHash.c_str());
  RecordError(0, fileNo, ::ErrorCode::kRequestFailed, line, false);
  RequestUploadStatus(false);
  Log(line);
  Log("RequestUploadCompleteFile() : Last Cunk CheckSum -> bResult False" + values);
  return false;
}

// The result tells whether the upload info was still there, not whether the control server took
// the status; a failed send is only logged.
bool CUpload::RequestUploadStatus(bool complete) {
  const int64_t fileNo = m_nFileNo;
  {
    // The flags change under the lock that Pause and Resume hold, and the lock is released before
    // sending. A failed status may go out more than once, as only m_bCompleteSent turns a call
    // away.
    std::lock_guard<std::mutex> door(m_csStatus);
    // Once the complete status is on its way the job has ended: no other status follows it.
    if (m_bCompleteSent) return true;
    m_bStatusClosed = true;
    if (complete) {
      m_bCompleteSent = true;
    } else {
      // Keeps the first error code latched, so a repeated failed status does not replace the
      // cause.
      LatchFailure();
    }
  }
  Log(Format("RequestUploadStatus(%" PRId64 ") : Complete is %s", fileNo, complete ? "true" : "false"));
  CUploadState status;
  if (!status.CompleteOrFailed(fileNo, complete)) Log(Format("RequestUploadStatus(%" PRId64 ") : Result Fail", fileNo));
  // Checked after the send: without upload info the status has gone out, but the job and record
  // states stay as they were.
  if (!HasUploadInfo()) {
    Log("UploadRes is NULL");
    return false;
  }
  JobState state = JobState::kComplete;
  if (!complete) {
    bool sent = true;
    SendJobError(&sent);
    if (!sent) Log(Format("PutErrorLogToServer(%" PRId64 ") : Result Fail", fileNo));
    state = JobState::kFailed;
  }
  SetJobState(state);
  SetRecordState(state);
  Log(Format("RequestUploadStatus-End(%" PRId64 ") : complete false:%d:%d", fileNo,
             static_cast<int>(m_nState.load()), RegistrationState()));
  return true;
}
