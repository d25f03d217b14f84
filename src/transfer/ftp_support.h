// Small helpers shared by the parts of the FTP client: command line bounds, the check that an argument
// stays one line, and the diagnostic line of a failed system call.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/diagnostics.h"
#include "platform/socket.h"

namespace vesk::ftp {

// Line bounds of the commands (command word, blank, argument, CR LF).
inline constexpr size_t kLoginLimit = 64;
inline constexpr size_t kCommandLimit = 256;

// A command argument must stay one line: CR, LF or NUL inside it would end the command early and let the
// rest of the text be read as further commands.
inline bool IsOneLine(const std::string& text) {
  return text.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
}

// How often a wait that follows the delivery of sent bytes looks at the socket's unsent queue.
inline constexpr std::chrono::milliseconds kDeliveryCheck{200};

// Samples the unsent queue of a data socket into *queued (-1 when the system cannot tell): true when it
// shrank since the last sample, that is when the peer took bytes.
inline bool PeerTookBytes(int socket, int64_t* queued) {
  int64_t now = -1;
  if (!vesk::platform::UndeliveredBytes(socket, &now)) now = -1;
  const bool took = *queued >= 0 && now >= 0 && now < *queued;
  *queued = now;
  return took;
}

// A name of a failed system call and the system's text for the error, to the library's log.
inline void Diagnostic(const char* name, int error) {
  vesk::platform::WriteDiagnostic(std::string(name) + ": " + vesk::platform::SocketErrorText(error));
}

}  // namespace vesk::ftp
