// Lines the library writes about its own work outside the job logs: failed system calls ("connect:
// Connection refused"), notices that have no window to show them in, a download that ended without its
// file. They go to one sink, which the library interface points at the library's log; while no sink is set
// they are dropped. The library never writes to its host's standard output or standard error.
#pragma once

#include <string>

namespace vesk::platform {

using DiagnosticSink = void (*)(const std::string& line);

// Sets the sink (null drops every line from then on). Safe beside writers on other threads.
void SetDiagnosticSink(DiagnosticSink sink);
// Hands one line (without line end) to the sink.
void WriteDiagnostic(const std::string& line);

}  // namespace vesk::platform
