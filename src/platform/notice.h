// Notices to the user. On Windows a modal message box without owner window and with an OK button only,
// returning once it is dismissed; on POSIX systems one line "caption: text" goes to standard error and the
// call never blocks.
#pragma once

#include <functional>
#include <string>

namespace vesk::platform {

void ShowNotice(const std::string& text, const std::string& caption);
// Receives every notice instead of standard error while set (null restores standard error).
void SetNoticeSinkForTesting(std::function<void(const std::string& text, const std::string& caption)> sink);

}  // namespace vesk::platform
