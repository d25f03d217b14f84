/*
 * Hands lines to one process-wide sink, loading its pointer once per line so that a reset
 * meanwhile cannot lead to a null call.
 */
#include "platform/diagnostics.h"

#include <atomic>

namespace vesk::platform {

namespace {
std::atomic<DiagnosticSink> g_sink{nullptr};
}  // namespace

void SetDiagnosticSink(DiagnosticSink sink) {
  g_sink = sink;
}

void WriteDiagnostic(const std::string& line) {
  if (const DiagnosticSink sink = g_sink.load()) sink(line);
}

}  // namespace vesk::platform
