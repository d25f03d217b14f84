#include "upload/upload.h"

#include <utility>

CUpload::CUpload() {
  m_errorRecord.nPart = kErrorPartUpload;
}

CUpload::~CUpload() = default;

void CUpload::SetUploadInfo(std::unique_ptr<UploadFileInfo> info) {
  std::unique_ptr<UploadFileInfo> old;
  {
    std::lock_guard<std::mutex> guard(m_csUploadInfo);
    old = std::move(m_pUploadInfoResponse);
    m_pUploadInfoResponse = std::move(info);
    m_nFileNo.store(m_pUploadInfoResponse ? m_pUploadInfoResponse->nFileNo : 0);
  }
}

bool CUpload::HasUploadInfo() const {
  std::lock_guard<std::mutex> guard(m_csUploadInfo);
  return m_pUploadInfoResponse != nullptr;
}

int32_t CUpload::RegistrationState() const {
  std::lock_guard<std::mutex> guard(m_csUploadInfo);
  if (!m_pUploadInfoResponse) return 6;
  return m_pUploadInfoResponse->nState.load();
}
