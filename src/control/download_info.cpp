/*
 * Fetches a stored file's description from the control server and builds the caller's
 * DownloadFileInfo tree from the XML reply. ParseList hands an element to a handler chosen by the
 * level, and the handlers descend with ParseNode at the next level. The chunk, piece and server
 * being read sit in m_pChunk, m_pRaid and m_pServer, shared by the nested handlers, and move into
 * their parent once enough fields are counted. A false from a handler stops its list and is passed
 * up.
 */
#include "control/download_info.h"

#include <string>

#include "control/reply_value.h"

namespace {

// A row's level is its list's level plus 4: 3 becomes 7, 4 becomes 8, 5 becomes 9. ParseList
// relies on that sum, so renumbering must keep the distance.
enum Level {
  kLevelDownload = 1,
  kLevelChunkList = 3,
  kLevelRaidList = 4,
  kLevelServerList = 5,
  kLevelChunkRow = 7,
  kLevelRaidRow = 8,
  kLevelServerRow = 9,
};

// A chunk row, and a piece row, is attached once five of its fields and attached children are counted.
constexpr uint32_t kChunkFieldsToAttach = 5;
// With each of the four scalar keys present once, one server brings a piece to 5; without a server
// it stays at 4, below the mark.
constexpr uint32_t kPieceFieldsToAttach = 5;

// Scalar fields shared by chunk and piece rows; numberKey is "nChunkNo" or "nRaidNo".
bool SetRowField(RaidInfo& record, const std::string& numberKey, const std::string& name, const std::string& text) {
  if (name == numberKey) {
    record.nNo = ReplyInt64(text);
  } else if (name == "nOrder") {
    record.nOrder = ReplyInt32(text);
  } else if (name == "sHash") {
    record.sHash = text;
  } else if (name == "nSize") {
    record.nSize = ReplyInt64(text);
  } else {
    return false;
  }
  ++record.nFieldsSeen;
  return true;
}

// An element's text is everything inside it. It is let go before the element's children are walked, so that
// the levels of a deeply nested reply do not each hold a copy of the same text.
void ReleaseText(std::string& text) { std::string().swap(text); }

}  // namespace

CDownloadInfo::CDownloadInfo() = default;
CDownloadInfo::~CDownloadInfo() = default;

std::string CDownloadInfo::RequestUrl(int64_t fileNo) {
  return BaseUrl() + "/download/get_server_list2.php?nFileNo=" + std::to_string(fileNo);
}

bool CDownloadInfo::Request(int64_t fileNo, DownloadFileInfo* info) {
  if (info == nullptr) return false;
  if (!LoadUrl(RequestUrl(fileNo))) return false;
  return ParseInto(info);
}

bool CDownloadInfo::ParseInto(DownloadFileInfo* info) {
  if (info == nullptr) return false;
  m_pFileInfo = info;
  const bool ok = Parse();
  m_pFileInfo = nullptr;
  return ok;
}

void CDownloadInfo::ResetWalk() {
  m_pChunk.reset();
  m_pRaid.reset();
  m_pServer.reset();
}

bool CDownloadInfo::Parse() {
  if (m_pFileInfo == nullptr) return false;
  // Half-filled records are dropped before and after the walk, so a row cut short cannot mix with
  // the next reply.
  ResetWalk();
  const bool ok = CXmlParser::Parse();
  ResetWalk();
  return ok;
}

bool CDownloadInfo::ParseList(const XmlNodeList& list, int count, int level) {
  std::string name;
  std::string text;
  for (int i = 0; i < count && static_cast<size_t>(i) < list.size(); ++i) {
    const XmlNode& node = list[i];
    GetNodeNameText(node, name, text);
    bool goOn = true;
    switch (level) {
      case kLevelDownload:
        goOn = WalkFileField(node, name, text);
        break;
      case kLevelChunkList:
      case kLevelRaidList:
      case kLevelServerList:
        // Rows are walked as records; any other element is looked through at the same level.
        ReleaseText(text);
        goOn = ParseNode(node, name == "row" ? level + 4 : level);
        break;
      case kLevelChunkRow:
        goOn = WalkChunkRow(node, name, text);
        break;
      case kLevelRaidRow:
        goOn = WalkRaidRow(node, name, text);
        break;
      case kLevelServerRow:
        WalkServerRow(name, text);
        break;
      default:
        if (name == "aDownload") {
          ReleaseText(text);
          goOn = ParseNode(node, kLevelDownload);
        }
        break;
    }
    if (!goOn) return false;
  }
  return true;
}

bool CDownloadInfo::WalkFileField(const XmlNode& node, const std::string& name, std::string& text) {
  if (name == "nResult") {
    m_nResult = ReplyInt32(text);
    m_pFileInfo->nResult = m_nResult;
  } else if (name == "sMessage") {
    // nResult has to come before sMessage, as m_nResult is tested when the message arrives. With 0
    // the message is kept and the walk stops; otherwise the message is ignored.
    if (m_nResult == 0) {
      m_strMessage = text;
      m_pFileInfo->sMessage = text;
      return false;
    }
  } else if (name == "nFileNo") {
    m_pFileInfo->nFileNo = ReplyInt64(text);
  } else if (name == "nSize") {
    m_pFileInfo->nSize = ReplyInt64(text);
  } else if (name == "nName") {
    m_pFileInfo->sName = text;
  } else if (name == "nHash") {
    m_pFileInfo->sHash = text;
  } else if (name == "aChunk") {
    ReleaseText(text);
    return ParseNode(node, kLevelChunkList);
  }
  return true;
}

bool CDownloadInfo::WalkChunkRow(const XmlNode& node, const std::string& name, std::string& text) {
  // One call brings one element of the row, so the record has to outlive the call. Moving it into
  // chunks leaves m_pChunk null, and the next field starts a new record.
  if (!m_pChunk) m_pChunk = std::make_unique<ChunkInfo>();
  if (name == "aRaid") {
    ReleaseText(text);
    if (!ParseNode(node, kLevelRaidList)) return false;
  } else {
    SetRowField(*m_pChunk, "nChunkNo", name, text);
  }
  if (m_pChunk && m_pChunk->nFieldsSeen >= kChunkFieldsToAttach)
    m_pFileInfo->chunks.push_back(std::move(m_pChunk));
  return true;
}

bool CDownloadInfo::WalkRaidRow(const XmlNode& node, const std::string& name, std::string& text) {
  if (!m_pRaid) m_pRaid = std::make_unique<RaidInfo>();
  if (name == "aServers") {
    ReleaseText(text);
    if (!ParseNode(node, kLevelServerList)) return false;
  } else {
    SetRowField(*m_pRaid, "nRaidNo", name, text);
  }
  // The whole server list is walked before this test, so the count can jump past the mark: four
  // scalars and three servers arrive as 7.
  if (!m_pRaid || m_pRaid->nFieldsSeen < kPieceFieldsToAttach) return true;
  if (m_pChunk) {
    // A piece also counts for its chunk: four scalars and one piece make the 5 at which
    // WalkChunkRow attaches the chunk once aRaid is walked.
    m_pChunk->pieces.push_back(std::move(m_pRaid));
    ++m_pChunk->nFieldsSeen;
  } else {
    m_pRaid.reset();  // no chunk to hold it
  }
  return true;
}

void CDownloadInfo::WalkServerRow(const std::string& name, const std::string& text) {
  if (!m_pServer) m_pServer = std::make_unique<ServerInfo>();
  m_pServer->SetEncodedField(name, text);
  // The server is handed over when its count reaches kFieldCount; the piece's count then rises by
  // one, which WalkRaidRow tests after the list.
  if (m_pServer->nFieldsSeen != ServerInfo::kFieldCount) return;
  if (m_pRaid) {
    m_pRaid->servers.push_back(std::move(m_pServer));
    ++m_pRaid->nFieldsSeen;
  } else {
    m_pServer.reset();  // no piece to hold it
  }
}
