#include "control/put_result_download.h"

#include "control/reply_value.h"

namespace {

int32_t KindOf(int32_t kind) { return kind < 0 ? -1 : (kind == 0 ? 0 : 1); }

const char* KindWord(int32_t kind) { return kind < 0 ? "PAZ" : (kind == 0 ? "FAL" : "CPL"); }

}  // namespace

std::string CPutResultDownload::StartUrl(int64_t fileNo) {
  return BaseUrl() + "/download/put_result.php?nFileNo=" + std::to_string(fileNo) + "&emResult=ING";
}

std::string CPutResultDownload::ResultUrl(int32_t kind, int64_t fileNo, int32_t logNo, int64_t dakBytes,
                                          int64_t wemBytes, int64_t zorBytes) {
  return BaseUrl() + "/download/put_result.php?nFileNo=" + std::to_string(fileNo) + "&emResult=" + KindWord(kind) +
         "&nLogNo=" + std::to_string(logNo) + "&nDakByte=" + std::to_string(dakBytes) +
         "&nWemByte=" + std::to_string(wemBytes) + "&nZorByte=" + std::to_string(zorBytes);
}

std::string CPutResultDownload::ResumeUrl(int64_t fileNo, int64_t logNo) {
  return BaseUrl() + "/download/put_result.php?nFileNo=" + std::to_string(fileNo) +
         "&nLogNo=" + std::to_string(logNo) + "&emResult=ING";
}

int32_t CPutResultDownload::StartReport(int64_t fileNo) {
  RequestWithRelogin(StartUrl(fileNo));
  return m_nLogNo;
}

bool CPutResultDownload::ResultReport(int32_t kind, int64_t fileNo, int32_t logNo, int64_t dakBytes,
                                      int64_t wemBytes, int64_t zorBytes) {
  // Kinds are compared by their outcome: every negative kind is a pause, every positive one a completion.
  const int32_t outcome = KindOf(kind);
  if (outcome == m_nLastKind && m_bLastDelivered) return true;
  m_nLastKind = outcome;
  m_bLastDelivered = RequestWithRelogin(ResultUrl(kind, fileNo, logNo, dakBytes, wemBytes, zorBytes));
  return m_bLastDelivered;
}

bool CPutResultDownload::ResumeReport(int64_t fileNo, int64_t logNo) {
  m_nLastKind = -2;
  return RequestWithRelogin(ResumeUrl(fileNo, logNo));
}

bool CPutResultDownload::ParseList(const XmlNodeList& list, int count, int level) {
  std::string name;
  std::string text;
  for (int i = 0; i < count && static_cast<size_t>(i) < list.size(); ++i) {
    GetNodeNameText(list[i], name, text);
    if (level != 1) {
      if (name == "aDownload" && !ParseNode(list[i], 1)) return false;
    } else if (name == "nResult") {
      m_nResult = ReplyInt32(text);
    } else if (name == "sMessage") {
      m_strMessage = text;
      if (m_nResult == 0) return false;
    } else if (name == "nLogNo") {
      m_nLogNo = ReplyInt32(text);
    }
  }
  return true;
}
