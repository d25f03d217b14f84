// The XML document layer: any bytes load or are refused, a loaded document never nests deeper than the limit,
// and every name and text can be read; texts come back trimmed.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "platform/xml_document.h"

namespace {

bool IsTrimBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Walks every element of list, whose elements sit at level depth (the root element is level 1, as the
// document's limit counts), checking the depth and the trimming; returns the number of elements.
size_t Walk(const vesk::platform::XmlNodeList& list, int depth) {
  size_t count = 0;
  for (const vesk::platform::XmlNode& node : list) {
    FUZZ_CHECK(depth <= vesk::platform::kMaxXmlDepth);
    (void)node.Name();
    const std::string text = node.Text();
    if (!text.empty()) FUZZ_CHECK(!IsTrimBlank(text.front()) && !IsTrimBlank(text.back()));
    count += 1 + Walk(node.Children(), depth + 1);
  }
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  vesk::platform::XmlDocument document;
  const bool loaded = document.Load(bytes);
  FUZZ_CHECK(loaded == document.Loaded());
  if (loaded) {
    Walk(document.Children(), 1);
  } else {
    FUZZ_CHECK(document.Children().empty());
    FUZZ_CHECK(!document.ErrorText().empty());
  }
  const std::string trimmed = vesk::platform::TrimWhiteSpace(bytes);
  FUZZ_CHECK(trimmed.size() <= size);
  if (!trimmed.empty()) FUZZ_CHECK(!IsTrimBlank(trimmed.front()) && !IsTrimBlank(trimmed.back()));
  return 0;
}
