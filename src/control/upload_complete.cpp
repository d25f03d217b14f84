/*
 * Builds the URL of a completion report, sends it and judges the reply. Report keeps the URL in
 * m_strUrl and hands it to RequestWithRelogin, which calls back into Parse here. Parse and
 * ParseList lend m_bFailed to the base class's report walk.
 */
#include "control/upload_complete.h"

#include "control/codec.h"

std::string CUploadComplete::ReportUrl(int32_t pieceOrder, int32_t chunkOrder, const std::string& hash,
                                       int64_t fileNo, int64_t size, const std::string& serverType,
                                       int32_t serverNo) {
  std::string url = BaseUrl() + "/upload/put_result.php?";
  // Only -1 means "not given"; 0 is a real position, so pieceOrder 0 with chunkOrder 2 gives
  // nChunkOrder=2 and nRaidOrder=0.
  if (pieceOrder != -1) {
    url += "nFileNo=" + std::to_string(fileNo) + "&nChunkOrder=" + std::to_string(chunkOrder) +
           "&nRaidOrder=" + std::to_string(pieceOrder) + "&emServerType=" + PercentEncode(serverType) +
           "&nServerNo=" + std::to_string(serverNo) + "&sHash=" + PercentEncode(hash) +
           "&nSize=" + std::to_string(size);
  } else if (chunkOrder != -1) {
    url += "nFileNo=" + std::to_string(fileNo) + "&nChunkOrder=" + std::to_string(chunkOrder) +
           "&&sHash=" + PercentEncode(hash) + "&nSize=" + std::to_string(size);
  } else {
    url += "nFileNo=" + std::to_string(fileNo) + "&sHash=" + PercentEncode(hash);
  }
  return url;
}

bool CUploadComplete::Report(int32_t pieceOrder, int32_t chunkOrder, const std::string& hash, int64_t fileNo,
                             int64_t size, const std::string& serverType, int32_t serverNo) {
  m_strUrl = ReportUrl(pieceOrder, chunkOrder, hash, fileNo, size, serverType, serverNo);
  return RequestWithRelogin(m_strUrl);
}

bool CUploadComplete::Parse() { return ParseReport(m_bFailed); }

// Also runs for nested lists, because the base walk descends through the virtual ParseNode; a zero
// nResult found there reaches the same m_bFailed.
bool CUploadComplete::ParseList(const XmlNodeList& list, int count, int level) {
  return ParseReportList(list, count, level, m_bFailed);
}
