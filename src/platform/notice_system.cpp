#include "platform/notice_system.h"

#include "platform/diagnostics.h"

namespace vesk::platform {

void ShowSystemNotice(const std::string& text, const std::string& caption) {
  // No window to show it in: the line goes to the library's log, never to the host's terminal.
  WriteDiagnostic(caption + ": " + text);
}

}  // namespace vesk::platform
