/*
 * Fetches control-server replies, loads them as XML and walks them for a result and a message.
 * Fetch collects the body through BlockReader; LoadUrl passes that text to LoadXml, which sets
 * m_pDoc, and Parse walks m_pDoc through ParseList and ParseNode, which call each other level by
 * level. These are virtual, so a derived class can change the walk while RequestWithRelogin stays
 * the same. A failed exchange also arrives as text and shows up as a document that does not load.
 */
#include "control/xml_parser.h"

#include <algorithm>

#include "control/login.h"
#include "control/reply_message.h"
#include "control/reply_value.h"
#include "platform/http_client.h"
#include "platform/settings.h"

namespace {

// Collects the body block by block; a zero byte ends its block's contribution.
class BlockReader {
 public:
  bool Add(const char* data, size_t size) {
    while (size > 0) {
      // m_block is never full here, because a full block is flushed at once; take is therefore at
      // least 1 and the loop always advances.
      const size_t take = std::min(size, CXmlParser::kReadBlockSize - m_block.size());
      m_block.append(data, take);
      data += take;
      size -= take;
      m_nReceived += take;
      if (m_block.size() == CXmlParser::kReadBlockSize) Flush();
    }
    // Counts received bytes, including those cut off after a zero byte. Exactly 16777216 bytes
    // still pass; one more gives false.
    return m_nReceived <= CXmlParser::kMaxReplyBytes;
  }
  void Flush() {
    // Only the rest of the same block is dropped: a 5000-byte body whose one zero byte is at
    // offset 100 yields 100 bytes from the first block and 904 from the second.
    const size_t zero = m_block.find('\0');
    m_text.append(m_block, 0, zero == std::string::npos ? m_block.size() : zero);
    m_block.clear();
  }
  std::string& Text() { return m_text; }

 private:
  std::string m_block;
  std::string m_text;
  size_t m_nReceived = 0;
};

CXmlParser::FetchedText Fetch(const std::string& url) {
  vesk::platform::HttpRequest request;
  request.url = url;
  request.agent = CXmlParser::kAgent;
  request.receiveTimeoutMs = CXmlParser::kReceiveTimeoutMs;
  // Bytes that keep trickling in do not hold the caller (the host's call, a job's scheduler) without end.
  request.deadlineMs = static_cast<long>(vesk::platform::RequestDeadlineSeconds() * 1000);
  request.reload = true;
  request.bufferSize = 128 * 1024;
  BlockReader reader;
  const vesk::platform::HttpResponse response =
      vesk::platform::HttpPerform(request, [&reader](const char* data, size_t size) { return reader.Add(data, size); });
  if (!response.ok) {
    std::string message = response.aborted ? "Reply larger than " + std::to_string(CXmlParser::kMaxReplyBytes) +
                                                 " bytes"
                                           : response.errorText;
    // The query carries the credentials of the login request; it never goes into an error text.
    const size_t mark = url.find('?');
    const std::string query = mark == std::string::npos ? std::string() : url.substr(mark + 1);
    // An empty query must be skipped: find matches an empty string at position 0 every time, and
    // the loop below would never end.
    if (!query.empty()) {
      for (size_t at = message.find(query); at != std::string::npos; at = message.find(query)) {
        message.erase(at, query.size());
      }
    }
    // Cut only after the query has been removed; a query split by the cut would no longer match,
    // and its first part would remain in the message.
    if (message.size() > 255) message.resize(255);
    return {"[" + response.host + ":" + std::to_string(response.port) + "] " + message, response.failure};
  }
  // Add flushes full blocks only, so without this call the tail of the body, or the whole of a
  // reply under 4096 bytes, would be lost.
  reader.Flush();
  return {std::move(reader.Text()), vesk::platform::HttpFailure::kNone};
}

}  // namespace

CXmlParser::CXmlParser() = default;
CXmlParser::~CXmlParser() = default;

std::string CXmlParser::BaseUrl() {
  return "http://" + vesk::platform::ControlHost() + ":" + std::to_string(vesk::platform::ControlPort());
}

std::string CXmlParser::HttpGetText(const std::string& url) { return FetchText(url).text; }

CXmlParser::FetchedText CXmlParser::FetchText(const std::string& url) {
  // The fetch runs on the caller's thread, which blocks until the text is complete: the exchange is bounded
  // by the receive time-out and the request deadline, and nothing else waits for it.
  return Fetch(url);
}

bool CXmlParser::LoadXml(std::string_view text) {
  m_pDoc = std::make_unique<vesk::platform::XmlDocument>();
  if (!m_pDoc->Load(text)) {
    // A document that failed to load is dropped, so a non-null m_pDoc means a loaded reply, which
    // is what Parse tests for.
    m_pDoc.reset();
    return false;
  }
  return true;
}

bool CXmlParser::LoadUrl(const std::string& url) {
  m_pDoc.reset();
  const std::string text = HttpGetText(url);
  return LoadXml(text);
}

void CXmlParser::GetNodeNameText(const XmlNode& node, std::string& name, std::string& text) {
  name = vesk::platform::TrimWhiteSpace(node.Name());
  text = node.Text();
}

bool CXmlParser::Parse() {
  // Cleared on each walk, so that the second Parse in RequestWithRelogin does not see the result
  // or message of the first reply.
  m_nResult = 0;
  m_strMessage.clear();
  if (!m_pDoc) return false;
  const XmlNodeList children = m_pDoc->Children();
  if (children.empty()) return false;
  return ParseList(children, static_cast<int>(children.size()), 0);
}

bool CXmlParser::ParseNode(const XmlNode& node, int level) {
  const XmlNodeList children = node.Children();
  if (children.empty()) return true;
  return ParseList(children, static_cast<int>(children.size()), level);
}

bool CXmlParser::ParseList(const XmlNodeList& list, int count, int level) {
  std::string name;
  std::string text;
  for (int i = 0; i < count && static_cast<size_t>(i) < list.size(); ++i) {
    GetNodeNameText(list[i], name, text);
    // Level 1 is the inside of a container and holds the fields; at other levels only containers
    // are looked for, and their children are walked at level 1.
    if (level != 1) {
      if ((name == "aUpload" || name == "aDownload") && !ParseNode(list[i], 1)) return false;
    } else if (name == "nResult") {
      m_nResult = ReplyInt32(text);
    } else if (name == "sMessage") {
      // Stored before the result is tested, so RequestWithRelogin can still read the message of a
      // failed reply. Element order matters: an sMessage ahead of its nResult meets the initial 0
      // and fails.
      m_strMessage = text;
      if (m_nResult == 0) return false;
    }
  }
  return true;
}

bool CXmlParser::ParseReport(bool& failed) {
  failed = false;
  // The qualified name bypasses virtual dispatch; a derived Parse that calls ParseReport, as
  // CUploadComplete does, would otherwise recurse without end. The ParseList calls inside still
  // reach the derived class.
  const bool walked = CXmlParser::Parse();
  return walked && !failed;
}

bool CXmlParser::ParseReportList(const XmlNodeList& list, int count, int level, bool& failed) {
  std::string name;
  std::string text;
  for (int i = 0; i < count && static_cast<size_t>(i) < list.size(); ++i) {
    GetNodeNameText(list[i], name, text);
    if (level != 1) {
      if ((name == "aUpload" || name == "aDownload" || name == "aError") && !ParseNode(list[i], 1)) return false;
    } else if (name == "nResult") {
      m_nResult = ReplyInt32(text);
      // Sets the mark instead of returning, so an sMessage that follows is still read and a "login
      // error" can be recognised.
      if (m_nResult == 0) failed = true;
    } else if (name == "sMessage") {
      m_strMessage = text;
    }
  }
  return true;
}

bool CXmlParser::RequestWithRelogin(const std::string& url) {
  // A reply that is not XML, such as a fetch error text, ends the request here without a login
  // attempt.
  if (!LoadUrl(url)) return false;
  if (Parse()) return true;
  if (MessageOf(GetMessage()) != ReplyMessage::kLoginError) return false;
  {
    CLogin login;
    if (!login.Login(vesk::platform::FallbackId(), vesk::platform::FallbackPassword())) return false;
  }
  // The same URL is sent a second and last time; another "login error" is returned as a plain
  // failure.
  if (!LoadUrl(url)) return false;
  return Parse();
}
