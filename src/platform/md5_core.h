// The digest core behind CMD5: one MD5 context at a time, started, fed and finished. md5_core.cpp holds
// libcrypto's, md5_core_win32.cpp the system's CNG one.
#pragma once

#include <cstddef>

#include "platform/md5.h"

namespace vesk::platform::md5core {

inline constexpr size_t kDigestLength = 16;

// Creates the context when state is null, then starts it over with the initial MD5 state.
bool Start(CMD5Core*& state);
bool Feed(CMD5Core* state, const void* bytes, size_t length);
// Writes the kDigestLength bytes of the digest; the context is zeroed afterwards (Start makes it fresh).
bool Finish(CMD5Core* state, unsigned char* digest);
void Release(CMD5Core* state);
// Makes to (created when null) a copy of the live context from, so that both go on independently.
bool Copy(const CMD5Core* from, CMD5Core*& to);
// Digest of one buffer.
bool Digest(const void* bytes, size_t length, unsigned char* digest);

}  // namespace vesk::platform::md5core
