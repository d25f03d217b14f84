// A piece worker's HTTP body, for dak-type servers: attempts at the whole piece by its URL on the server,
// once more after a failure, then on the piece's next dak-type server, until it is complete, has failed, or
// the host's stop ends it while paused. An attempt fetches, checks the size and the hash.
#include <cinttypes>

#include "download/download_thread.h"
#include "platform/paths.h"
#include "platform/text_format.h"

namespace platform = vesk::platform;

namespace {

// Fetches of the wrong size an HTTP body makes before the piece fails.
constexpr int kHttpSizeAttempts = 3;

std::string UrlFor(const ServerInfo& server, const std::string& name) {
  return "http://" + server.sIp + "/" + name.substr(0, 2) + "/" + name;
}

}  // namespace

void CDownloadThread::HttpPieceDownload() {
  if (m_pPiece == nullptr || m_pServer == nullptr) {
    EndBody(DownloadWorkerState::kFailed);
    return;
  }
  m_bHttpActive = true;
  HttpRun run{*m_http, m_pServer, Facts()};
  run.url = UrlFor(*run.server, run.piece.name);
  run.http.SetSizeLimit(run.piece.size);
  Step step = Step::kRetry;
  while (step == Step::kRetry) step = HttpAttempt(run);
  m_bHttpActive = false;
  EndBody(step == Step::kComplete ? DownloadWorkerState::kComplete : DownloadWorkerState::kFailed);
}

CDownloadThread::Step CDownloadThread::HttpAttempt(HttpRun& run) {
  if (!WaitWhilePaused()) {
    // A stop while paused ends the piece without an error of its own.
    EndFailure(ErrorCode::kNone, std::string(), false);
    m_pPiece->nReceived = run.http.ReceivedTotal();
    return Step::kFailed;
  }
  SetState(DownloadWorkerState::kTransferring);
  run.http.ClearStop();
  run.pauseCount = m_nPauseCount;
  // A pause raised while the stop was being cleared is not lost: it is seen here or its stop stays set.
  if (Paused()) return Step::kRetry;
  Step step = HttpFetch(run);
  if (step == Step::kGoOn) step = HttpCheckSize(run);
  if (step == Step::kGoOn) step = HttpVerifyAndEnd(run);
  return step;
}

CDownloadThread::Step CDownloadThread::HttpFetch(HttpRun& run) {
  bool ok = false;
  if (run.piece.checksum) {
    // The piece file is written whole from its start each time, so it ends up holding exactly the piece.
    platform::DeleteFile(run.piece.localPath);
    ok = run.http.DownloadToFile(run.piece.localPath, run.url, "", "", 0, 0);
  } else {
    ok = run.http.DownloadToShared(&m_pieceWriter, run.url, "", "", m_nFileOffset, 0);
  }
  if (ok) return Step::kGoOn;
  if (PausedSince(run.pauseCount)) return Step::kRetry;
  if (!run.retried) {
    run.retried = true;
    return Step::kRetry;
  }
  if (MoveToNextDakServer(run)) return Step::kRetry;
  HttpFail(run, HttpText(run, "다운로드 실패H(%s:%s,%" PRId64 "):%s"));
  return Step::kFailed;
}

bool CDownloadThread::MoveToNextDakServer(HttpRun& run) {
  const auto& servers = *m_pPiece->pServers;
  for (size_t i = run.searchPosition; i < servers.size(); ++i) {
    const ServerInfo* candidate = servers[i].get();
    if (candidate == nullptr || candidate->sType != "dak" || candidate->sIp == run.server->sIp) continue;
    run.searchPosition = i;
    {
      std::lock_guard<std::mutex> guard(m_csServer);
      m_pServer = candidate;
    }
    run.server = candidate;
    run.url = UrlFor(*candidate, run.piece.name);
    return true;
  }
  return false;
}

CDownloadThread::Step CDownloadThread::HttpCheckSize(HttpRun& run) {
  const PieceFacts& piece = run.piece;
  if (run.http.ReceivedTotal() == piece.size) {
    if (!piece.checksum) return Step::kGoOn;
    const uint64_t localSize = LocalFileSize(piece.localPath);
    if (localSize == piece.size) return Step::kGoOn;
    if (!run.retried) {
      run.retried = true;
      return Step::kRetry;
    }
    HttpFail(run, platform::FormatText("다운로드 실패H-재다운로드실패(%s:%s,%" PRId64 "):%s:local size diff:%" PRIu64
                                       "/%" PRIu64,
                                       run.server->sIp.c_str(), piece.name.c_str(), piece.raidNo,
                                       run.http.GetErrorText().c_str(), localSize, piece.size));
    return Step::kFailed;
  }
  if (PausedSince(run.pauseCount)) return Step::kRetry;
  if (++run.attempts < kHttpSizeAttempts) return Step::kRetry;
  HttpFail(run, HttpText(run, "다운로드 실패H-재다운로드실패(%s:%s,%" PRId64 "):%s"));
  return Step::kFailed;
}

CDownloadThread::Step CDownloadThread::HttpVerifyAndEnd(HttpRun& run) {
  const std::string mismatch = VerifyPiece(run.piece.localPath);
  if (!mismatch.empty()) {
    HttpFail(run, platform::FormatText("다운로드 실패H(%s:%s,%" PRId64 "):%s", run.server->sIp.c_str(),
                                       run.piece.name.c_str(), run.piece.raidNo, mismatch.c_str()));
    return Step::kFailed;
  }
  EndSuccess();
  return Step::kComplete;
}

void CDownloadThread::HttpFail(HttpRun& run, const std::string& description) {
  m_pPiece->nReceived = run.http.ReceivedTotal();
  m_nResumeOffset = run.http.ReceivedTotal();
  EndFailure(ErrorCode::kFtpDownload, description, false);
}

std::string CDownloadThread::HttpText(const HttpRun& run, const char* pattern) const {
  return platform::FormatText(pattern, run.server->sIp.c_str(), run.piece.name.c_str(), run.piece.raidNo,
                              run.http.GetErrorText().c_str());
}
