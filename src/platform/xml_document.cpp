#include "platform/xml_document.h"

namespace vesk::platform {
namespace {

bool IsWhiteSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// Depth of the deepest element, walked without recursion; stops counting once limit is passed.
int ElementDepth(const pugi::xml_node& top, int limit) {
  int depth = 0;
  int deepest = 0;
  pugi::xml_node node = top.first_child();
  while (node) {
    if (node.type() == pugi::node_element) {
      ++depth;
      if (depth > deepest) deepest = depth;
      if (deepest > limit) return deepest;
      if (node.first_child()) {
        node = node.first_child();
        continue;
      }
      --depth;
    }
    // Next node: a sibling, or the sibling of the nearest ancestor that has one.
    while (node && !node.next_sibling()) {
      node = node.parent();
      if (!node || node == top) return deepest;
      if (node.type() == pugi::node_element) --depth;
    }
    if (node) node = node.next_sibling();
  }
  return deepest;
}

void AppendText(const pugi::xml_node& node, std::string& out) {
  // Recursion is bounded: loaded documents are at most kMaxXmlDepth elements deep.
  for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
    const pugi::xml_node_type type = child.type();
    if (type == pugi::node_pcdata || type == pugi::node_cdata) {
      out += child.value();
    } else if (type == pugi::node_element) {
      AppendText(child, out);
    }
  }
}

}  // namespace

std::string TrimWhiteSpace(std::string_view text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && IsWhiteSpace(text[begin])) ++begin;
  while (end > begin && IsWhiteSpace(text[end - 1])) --end;
  return std::string(text.substr(begin, end - begin));
}

std::string XmlNode::Name() const { return m_node ? std::string(m_node.name()) : std::string(); }

std::string XmlNode::Text() const {
  std::string text;
  if (m_node) AppendText(m_node, text);
  return TrimWhiteSpace(text);
}

std::vector<XmlNode> XmlNode::Children() const {
  std::vector<XmlNode> children;
  for (pugi::xml_node child = m_node.first_child(); child; child = child.next_sibling()) {
    if (child.type() == pugi::node_element) children.emplace_back(child);
  }
  return children;
}

XmlDocument::XmlDocument() : m_doc(std::make_unique<pugi::xml_document>()) {}
XmlDocument::~XmlDocument() = default;

bool XmlDocument::Load(std::string_view bytes) {
  m_bLoaded = false;
  m_strError.clear();
  m_doc->reset();
  // Entities are expanded as XML defines them; no document type, no external references.
  // Fragment parsing keeps text outside the root element, so that it can be refused below.
  const unsigned options = pugi::parse_default | pugi::parse_fragment;
  const pugi::xml_parse_result result = m_doc->load_buffer(bytes.data(), bytes.size(), options, pugi::encoding_utf8);
  if (!result) {
    m_strError = result.description();
    m_doc->reset();
    return false;
  }
  // Exactly one root element and no text beside it, as a well-formed document has.
  int elements = 0;
  bool strayText = false;
  for (pugi::xml_node child = m_doc->first_child(); child; child = child.next_sibling()) {
    if (child.type() == pugi::node_element) ++elements;
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) strayText = true;
  }
  if (elements != 1 || strayText) {
    m_strError = elements == 0 ? "No document element found" : "Content outside the document element";
    m_doc->reset();
    return false;
  }
  if (ElementDepth(*m_doc, kMaxXmlDepth) > kMaxXmlDepth) {
    m_strError = "Elements nested too deeply";
    m_doc->reset();
    return false;
  }
  m_bLoaded = true;
  return true;
}

XmlNodeList XmlDocument::Children() const {
  if (!m_bLoaded) return {};
  return XmlNode(*m_doc).Children();
}

}  // namespace vesk::platform
