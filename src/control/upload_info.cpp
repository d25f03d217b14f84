/*
 * Registers a file with the control server and copies the reply into an UploadFileInfo. Request
 * loads the URL and ParseInto starts the walk at the document level; WalkList then handles each
 * element according to its level, and WalkNode descends into an element's children.
 * WalkUploadField takes the elements of "aUpload" and picks the level for each list inside it. A
 * failure is carried upward as false while the remaining siblings are still read, so info can be
 * partly filled when the result is false.
 */
#include "control/upload_info.h"

#include <memory>

#include "control/codec.h"
#include "control/reply_value.h"

namespace {

// A level names the element whose children are being walked, not a depth: the hash, chunk, raid
// and server lists are all direct children of "aUpload", and only a server row lies one step
// deeper.
enum Level {
  kLevelDocument = 0,
  kLevelUpload = 1,
  kLevelHash = 2,
  kLevelChunk = 3,
  kLevelRaid = 4,
  kLevelServers = 5,
  kLevelServerRow = 6,
};

// A geometry value of "aChunk" or "aRaid": a count above 0, or a size other than 0 (both read as 32-bit
// numbers); other values leave the field as it was.
void SetGeometry(const std::string& name, const std::string& text, int32_t& count, int64_t& size) {
  if (name == "nCount") {
    const int32_t value = ReplyInt32(text);
    if (value > 0) count = value;
  } else if (name == "nSize") {
    // The 32-bit read caps the size although the field is 64 bits wide: "3000000000" is stored as
    // 2147483647.
    const int32_t value = ReplyInt32(text);
    if (value != 0) size = value;
  }
}

}  // namespace

CUploadInfo::CUploadInfo() = default;
CUploadInfo::~CUploadInfo() = default;

std::string CUploadInfo::RequestUrl(const std::string& name, const std::string& partialHash, int64_t size) {
  std::string registered = name;
  for (char& c : registered) {
    // The file is registered under the changed name: "a&b.txt" is sent as "a-b.txt". The caller's
    // own string stays as it was.
    if (c == '&') c = '-';
  }
  return BaseUrl() + "/upload/get_server_list.php?sName=" + PercentEncode(registered) +
         "&nSize=" + std::to_string(size) + "&sHash=&sHashPartial=" + PercentEncode(partialHash);
}

bool CUploadInfo::Request(const std::string& name, const std::string& partialHash, int64_t size,
                          UploadFileInfo* info) {
  if (info == nullptr) return false;
  // Loads the URL directly instead of through RequestWithRelogin, so a "login error" reply is not
  // retried here; its text stays available through GetMessage.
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
  // Keeps the address of the row's record after server has given up ownership, so further elements
  // of the same row still go to that record and no second one is started.
  ServerInfo* rowServer = nullptr;
  for (const XmlNode& node : list) {
    GetNodeNameText(node, name, text);
    switch (level) {
      case kLevelDocument:
        if (name == "aUpload" && !WalkNode(node, kLevelUpload, info)) ok = false;
        break;
      case kLevelUpload:
        if (!WalkUploadField(node, name, text, info)) ok = false;
        break;
      case kLevelHash:
        if (name == "sPartial" && !text.empty()) info.sPartialHash = text;
        if (name == "sFull" && !text.empty()) info.sFullHash = text;
        break;
      case kLevelChunk:
        SetGeometry(name, text, info.nChunkCount, info.nChunkSize);
        break;
      case kLevelRaid:
        SetGeometry(name, text, info.nRaidCount, info.nRaidSize);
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
        // Once moved from, server is null, so the record is attached once at most. A row that ends
        // with fewer than six values never gets here, and its record is destroyed when the walk of
        // the row returns.
        if (server && rowServer->nFieldsSeen == ServerInfo::kFieldCount) info.servers.push_back(std::move(server));
        break;
      default:
        break;
    }
  }
  return ok;
}

bool CUploadInfo::WalkUploadField(const XmlNode& node, const std::string& name, const std::string& text,
                                  UploadFileInfo& info) {
  if (name == "nResult") {
    info.nResult = ReplyInt32(text);
    m_nResult = info.nResult;
    // The false only marks the outcome; WalkList goes on, so an sMessage after a zero nResult is
    // still read.
    return info.nResult != 0;
  }
  if (name == "sName") {
    if (!text.empty()) info.sName = text;
  } else if (name == "nSize") {
    const int64_t size = ReplyInt64(text);
    // A zero, which is also what unreadable text gives, leaves the value already in info.
    if (size != 0) info.nSize = size;
  } else if (name == "nFileNo") {
    const int64_t fileNo = ReplyInt64(text);
    if (fileNo != 0) info.nFileNo = fileNo;
  } else if (name == "sMessage") {
    info.sMessage = text;
    // Stored twice: info carries the message to the caller, and m_strMessage serves GetMessage.
    m_strMessage = text;
  } else if (name == "aHash") {
    return WalkNode(node, kLevelHash, info);
  } else if (name == "aChunk") {
    return WalkNode(node, kLevelChunk, info);
  } else if (name == "aRaid") {
    return WalkNode(node, kLevelRaid, info);
  } else if (name == "aServers") {
    return WalkNode(node, kLevelServers, info);
  }
  return true;
}
