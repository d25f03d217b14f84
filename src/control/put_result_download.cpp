/*
 * Reports a download job's start, pause, failure, completion and resume as URLs, and reads the log
 * number from the reply. StartReport comes first, since the log number it returns belongs in the
 * later URLs; ParseList stores it in m_nLogNo. ResultReport remembers what it last sent and
 * whether it arrived, and ResumeReport clears the remembered result.
 */
#include "control/put_result_download.h"

#include "control/reply_value.h"

namespace {

// The level of the elements inside "aDownload".
constexpr int kLevelDownload = 1;

}  // namespace

DownloadResult ResultOfKind(int32_t kind) {
  if (kind < 0) return DownloadResult::kPaused;
  return kind == 0 ? DownloadResult::kFailed : DownloadResult::kCompleted;
}

const char* ResultWord(DownloadResult result) {
  switch (result) {
    case DownloadResult::kPaused:
      return "PAZ";
    case DownloadResult::kFailed:
      return "FAL";
    case DownloadResult::kCompleted:
      break;
  }
  return "CPL";
}

std::string CPutResultDownload::StartUrl(int64_t fileNo) {
  return BaseUrl() + "/download/put_result.php?nFileNo=" + std::to_string(fileNo) + "&emResult=ING";
}

std::string CPutResultDownload::ResultUrl(DownloadResult result, int64_t fileNo, int32_t logNo,
                                          int64_t dakBytes, int64_t wemBytes, int64_t zorBytes) {
  return BaseUrl() + "/download/put_result.php?nFileNo=" + std::to_string(fileNo) +
         "&emResult=" + ResultWord(result) + "&nLogNo=" + std::to_string(logNo) +
         "&nDakByte=" + std::to_string(dakBytes) + "&nWemByte=" + std::to_string(wemBytes) +
         "&nZorByte=" + std::to_string(zorBytes);
}

std::string CPutResultDownload::ResumeUrl(int64_t fileNo, int64_t logNo) {
  return BaseUrl() + "/download/put_result.php?nFileNo=" + std::to_string(fileNo) +
         "&nLogNo=" + std::to_string(logNo) + "&emResult=ING";
}

int32_t CPutResultDownload::StartReport(int64_t fileNo) {
  // The outcome is not tested: m_nLogNo keeps its earlier value, -1 at first, when the reply
  // brings no number.
  RequestWithRelogin(StartUrl(fileNo));
  return m_nLogNo;
}

bool CPutResultDownload::ResultReport(DownloadResult result, int64_t fileNo, int32_t logNo, int64_t dakBytes,
                                      int64_t wemBytes, int64_t zorBytes) {
  // A delivered kFailed followed by kFailed returns true without a request; after a failed
  // delivery, or for another result, the report is sent.
  if (m_lastResult == result && m_bLastDelivered) return true;
  m_lastResult = result;
  m_bLastDelivered = RequestWithRelogin(ResultUrl(result, fileNo, logNo, dakBytes, wemBytes, zorBytes));
  return m_bLastDelivered;
}

bool CPutResultDownload::ResumeReport(int64_t fileNo, int64_t logNo) {
  // Without this, the sequence pause, resume, pause would drop the second pause as a repeat.
  m_lastResult.reset();
  return RequestWithRelogin(ResumeUrl(fileNo, logNo));
}

bool CPutResultDownload::ParseList(const XmlNodeList& list, int count, int level) {
  std::string name;
  std::string text;
  for (int i = 0; i < count && static_cast<size_t>(i) < list.size(); ++i) {
    GetNodeNameText(list[i], name, text);
    if (level != kLevelDownload) {
      if (name == "aDownload" && !ParseNode(list[i], kLevelDownload)) return false;
    } else if (name == "nResult") {
      m_nResult = ReplyInt32(text);
    } else if (name == "sMessage") {
      m_strMessage = text;
      // A refusal takes effect at the message, so the text is stored before the walk fails; fields
      // after it are not read.
      if (m_nResult == 0) return false;
    } else if (name == "nLogNo") {
      m_nLogNo = ReplyInt32(text);
    }
  }
  return true;
}
