#include "platform/notice_system.h"

#include <cstdio>

namespace vesk::platform {

void ShowSystemNotice(const std::string& text, const std::string& caption) {
  // One call per line: the stream's own lock keeps lines of different threads apart.
  std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
  std::fflush(stderr);
}

}  // namespace vesk::platform
