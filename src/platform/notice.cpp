#include "platform/notice.h"

#include <mutex>

#include "platform/notice_system.h"

namespace vesk::platform {
namespace {
std::mutex g_noticeLock;
std::function<void(const std::string&, const std::string&)> g_noticeSink;
}  // namespace

void ShowNotice(const std::string& text, const std::string& caption) {
  {
    std::lock_guard<std::mutex> guard(g_noticeLock);
    if (g_noticeSink) {
      g_noticeSink(text, caption);
      return;
    }
  }
  // Not under the lock: a message box stays until the user dismisses it, and other threads go on meanwhile.
  ShowSystemNotice(text, caption);
}

void SetNoticeSinkForTesting(std::function<void(const std::string&, const std::string&)> sink) {
  std::lock_guard<std::mutex> guard(g_noticeLock);
  g_noticeSink = std::move(sink);
}

}  // namespace vesk::platform
