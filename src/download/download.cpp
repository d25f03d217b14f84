#include "download/download.h"

CDownload::CDownload() {
  m_errorRecord.nPart = kErrorPartDownload;
}

CDownload::~CDownload() = default;

void CDownload::SetJobState(int32_t state) {
  std::lock_guard<std::mutex> guard(m_csState);
  m_nState.store(state);
}

int32_t CDownload::ErrorCode() const {
  return m_errorRecord.nCode;
}

int64_t CDownload::CurrentSpeed() {
  const uint64_t downloaded = m_nDownloaded.load();
  const uint64_t skip = m_nSkipSize.load();
  return m_speedClock.Rate(downloaded > skip ? downloaded - skip : 0);
}
