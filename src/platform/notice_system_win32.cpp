#include "platform/notice_system.h"

#include <windows.h>

#include "platform/wide_text.h"

namespace vesk::platform {

void ShowSystemNotice(const std::string& text, const std::string& caption) {
  // Modal without an owner window, OK only; it returns once the user dismisses it.
  MessageBoxW(nullptr, Widen(text).c_str(), Widen(caption).c_str(), MB_OK | MB_SETFOREGROUND);
}

}  // namespace vesk::platform
