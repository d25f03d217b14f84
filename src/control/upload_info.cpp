#include "control/upload_info.h"

#include <memory>

#include "control/codec.h"
#include "control/reply_value.h"

namespace {

enum Level {
  kLevelDocument = 0,
  kLevelUpload = 1,
  kLevelHash = 2,
  kLevelChunk = 3,
  kLevelRaid = 4,
  kLevelServers = 5,
  kLevelServerRow = 6,
};

}  // namespace

CUploadInfo::CUploadInfo() = default;
CUploadInfo::~CUploadInfo() = default;

std::string CUploadInfo::RequestUrl(const std::string& name, const std::string& partialHash, int64_t size) {
  std::string registered = name;
  for (char& c : registered) {
    if (c == '&') c = '-';
  }
  return BaseUrl() + "/upload/get_server_list.php?sName=" + PercentEncode(registered) +
         "&nSize=" + std::to_string(size) + "&sHash=&sHashPartial=" + PercentEncode(partialHash);
}

bool CUploadInfo::Request(const std::string& name, const std::string& partialHash, int64_t size,
                          UploadFileInfo* info) {
  if (info == nullptr) return false;
  if (!LoadUrl(RequestUrl(name, partialHash, size))) return false;
  return ParseInto(info);
}

bool CUploadInfo::ParseInto(UploadFileInfo* info) {
  // Like every Parse, the walk reads the reply's result and message afresh.
  m_nResult = 0;
  m_strMessage.clear();
  if (info == nullptr || !m_pDoc) return false;
  const XmlNodeList children = m_pDoc->Children();
  if (children.empty()) return false;
  return WalkList(children, kLevelDocument, *info);
}

bool CUploadInfo::WalkNode(const XmlNode& node, int level, UploadFileInfo& info) {
  const XmlNodeList children = node.Children();
  return WalkList(children, level, info);
}

bool CUploadInfo::WalkList(const XmlNodeList& list, int level, UploadFileInfo& info) {
  bool ok = true;
  std::string name;
  std::string text;
  // A server row fills one record; it is attached when its sixth value arrives.
  std::unique_ptr<ServerInfo> server;
  ServerInfo* rowServer = nullptr;
  for (const XmlNode& node : list) {
    GetNodeNameText(node, name, text);
    switch (level) {
      case kLevelDocument:
        if (name == "aUpload" && !WalkNode(node, kLevelUpload, info)) ok = false;
        break;
      case kLevelUpload:
        if (name == "nResult") {
          info.nResult = ReplyInt32(text);
          m_nResult = info.nResult;
          if (info.nResult == 0) ok = false;
        } else if (name == "sName") {
          if (!text.empty()) info.sName = text;
        } else if (name == "nSize") {
          const int64_t size = ReplyInt64(text);
          if (size != 0) info.nSize = size;
        } else if (name == "nFileNo") {
          const int64_t fileNo = ReplyInt64(text);
          if (fileNo != 0) info.nFileNo = fileNo;
        } else if (name == "sMessage") {
          info.sMessage = text;
          m_strMessage = text;
        } else if (name == "aHash") {
          if (!WalkNode(node, kLevelHash, info)) ok = false;
        } else if (name == "aChunk") {
          if (!WalkNode(node, kLevelChunk, info)) ok = false;
        } else if (name == "aRaid") {
          if (!WalkNode(node, kLevelRaid, info)) ok = false;
        } else if (name == "aServers") {
          if (!WalkNode(node, kLevelServers, info)) ok = false;
        }
        break;
      case kLevelHash:
        if (name == "sPartial" && !text.empty()) info.sPartialHash = text;
        if (name == "sFull" && !text.empty()) info.sFullHash = text;
        break;
      case kLevelChunk:
        if (name == "nCount") {
          const int32_t count = ReplyInt32(text);
          if (count > 0) info.nChunkCount = count;
        } else if (name == "nSize") {
          const int32_t size = ReplyInt32(text);
          if (size != 0) info.nChunkSize = size;
        }
        break;
      case kLevelRaid:
        if (name == "nCount") {
          const int32_t count = ReplyInt32(text);
          if (count > 0) info.nRaidCount = count;
        } else if (name == "nSize") {
          const int32_t size = ReplyInt32(text);
          if (size != 0) info.nRaidSize = size;
        }
        break;
      case kLevelServers:
        if (name == "row" && !WalkNode(node, kLevelServerRow, info)) ok = false;
        break;
      case kLevelServerRow:
        if (rowServer == nullptr) {
          server = std::make_unique<ServerInfo>();
          rowServer = server.get();
        }
        rowServer->SetEncodedField(name, text);
        if (server && rowServer->nFieldsSeen == ServerInfo::kFieldCount) info.servers.push_back(std::move(server));
        break;
      default:
        break;
    }
  }
  return ok;
}
