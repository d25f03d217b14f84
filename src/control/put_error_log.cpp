#include "control/put_error_log.h"

#include "control/reply_value.h"

bool CPutErrorLog::Parse() {
  m_bFailed = false;
  const bool walked = CXmlParser::Parse();
  return walked && !m_bFailed;
}

bool CPutErrorLog::ParseList(const XmlNodeList& list, int count, int level) {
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
