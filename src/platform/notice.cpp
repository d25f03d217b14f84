#include "platform/notice.h"

#include <cstdio>
#include <mutex>

namespace vesk::platform {
namespace {
std::mutex g_noticeLock;
std::function<void(const std::string&, const std::string&)> g_noticeSink;
}  // namespace

void ShowNotice(const std::string& text, const std::string& caption) {
  std::lock_guard<std::mutex> guard(g_noticeLock);
  if (g_noticeSink) {
    g_noticeSink(text, caption);
    return;
  }
  std::fprintf(stderr, "%s: %s\n", caption.c_str(), text.c_str());
  std::fflush(stderr);
}

void SetNoticeSinkForTesting(std::function<void(const std::string&, const std::string&)> sink) {
  std::lock_guard<std::mutex> guard(g_noticeLock);
  g_noticeSink = std::move(sink);
}

}  // namespace vesk::platform
