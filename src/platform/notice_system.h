// The system's own way of showing a notice, behind ShowNotice (which hands notices to a test sink first):
// notice_system.cpp writes a line "caption: text" to the library's log (diagnostics.h),
// notice_system_win32.cpp shows a message box.
#pragma once

#include <string>

namespace vesk::platform {

void ShowSystemNotice(const std::string& text, const std::string& caption);

}  // namespace vesk::platform
