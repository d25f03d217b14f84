#include "control/upload_complete.h"

#include "control/codec.h"
#include "control/reply_value.h"

std::string CUploadComplete::ReportUrl(int32_t pieceOrder, int32_t chunkOrder, const std::string& hash,
                                       int64_t fileNo, int64_t size, const std::string& serverType,
                                       int32_t serverNo) {
  std::string url = BaseUrl() + "/upload/put_result.php?";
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

bool CUploadComplete::Parse() {
  m_bFailed = false;
  const bool walked = CXmlParser::Parse();
  return walked && !m_bFailed;
}

bool CUploadComplete::ParseList(const XmlNodeList& list, int count, int level) {
  std::string name;
  std::string text;
  for (int i = 0; i < count && static_cast<size_t>(i) < list.size(); ++i) {
    GetNodeNameText(list[i], name, text);
    if (level != 1) {
      if ((name == "aUpload" || name == "aDownload" || name == "aError") && !ParseNode(list[i], 1)) return false;
    } else if (name == "nResult") {
      m_nResult = ReplyInt32(text);
      if (m_nResult == 0) m_bFailed = true;
    } else if (name == "sMessage") {
      m_strMessage = text;
    }
  }
  return true;
}
