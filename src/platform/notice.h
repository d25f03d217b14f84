// Notices to the user. The desktop build shows a modal box; here one line "caption: text" goes to standard
// error and the call never blocks.
#pragma once

#include <functional>
#include <string>

namespace vesk::platform {

void ShowNotice(const std::string& text, const std::string& caption);
// Receives every notice instead of standard error while set (null restores standard error).
void SetNoticeSinkForTesting(std::function<void(const std::string& text, const std::string& caption)> sink);

}  // namespace vesk::platform
