// Notices to the user. On Windows a modal message box without owner window and with an OK button only,
// returning once it is dismissed; on POSIX systems one line "caption: text" goes to the library's log
// (diagnostics.h) and the call never blocks.
#pragma once

#include <functional>
#include <string>

namespace vesk::platform {

void ShowNotice(const std::string& text, const std::string& caption);
// Receives every notice instead of the system's way while set (null restores it).
void SetNoticeSinkForTesting(std::function<void(const std::string& text, const std::string& caption)> sink);

}  // namespace vesk::platform
