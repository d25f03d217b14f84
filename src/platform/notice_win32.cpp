#include "platform/notice.h"

#include <windows.h>

#include <mutex>

#include "platform/wide_text.h"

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
  // The box is modal to the calling thread only; other threads go on (and may show their own).
  MessageBoxW(nullptr, Widen(text).c_str(), Widen(caption).c_str(), MB_OK | MB_SETFOREGROUND);
}

void SetNoticeSinkForTesting(std::function<void(const std::string&, const std::string&)> sink) {
  std::lock_guard<std::mutex> guard(g_noticeLock);
  g_noticeSink = std::move(sink);
}

}  // namespace vesk::platform
