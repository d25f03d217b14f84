/*
 * Computes MD5 digests through Windows CNG, with a small heap object around the hash handle as the
 * caller's state. A null handle means that no sum is running, and Feed, Finish and Copy then
 * return false. Start and Copy drop the handle they replace, while Finish drops its own after use.
 * The one-buffer Digest takes the same path with a state on the stack.
 */
#include "platform/md5_core.h"

#include <windows.h>
#include <bcrypt.h>

#include <climits>
#include <new>

struct CMD5CngHash {
  BCRYPT_HASH_HANDLE hash = nullptr;
};

namespace vesk::platform::md5core {
namespace {

// The system's MD5 provider, opened once for the process and kept (CNG handles are thread-safe).
BCRYPT_ALG_HANDLE Provider() {
  static BCRYPT_ALG_HANDLE provider = [] {
    BCRYPT_ALG_HANDLE opened = nullptr;
    // A failure is kept as well: the static is set once, so every later Start in this process
    // returns false.
    if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&opened, BCRYPT_MD5_ALGORITHM, nullptr, 0))) return
        static_cast<BCRYPT_ALG_HANDLE>(nullptr);
    return opened;
  }();
  return provider;
}

void DropHash(CMD5CngHash* state) {
  if (state->hash != nullptr) {
    BCryptDestroyHash(state->hash);
    // Cleared so that a Release after Finish does not destroy the same handle twice.
    state->hash = nullptr;
  }
}

}  // namespace

bool Start(CMD5Core*& state) {
  if (state == nullptr) state = new (std::nothrow) CMD5CngHash;
  if (state == nullptr) return false;
  DropHash(state);
  const BCRYPT_ALG_HANDLE provider = Provider();
  // The hash object's memory is kept by the provider (null buffer), released with the handle.
  return provider != nullptr && BCRYPT_SUCCESS(BCryptCreateHash(provider, &state->hash, nullptr, 0, nullptr, 0, 0));
}

bool Feed(CMD5Core* state, const void* bytes, size_t length) {
  if (state == nullptr || state->hash == nullptr) return false;
  const unsigned char* data = static_cast<const unsigned char*>(bytes);
  while (length > 0) {
    // CNG takes a 32-bit length, so a larger buffer goes in pieces: 5368709120 bytes become
    // 4294967295 and then 1073741825.
    const ULONG block = length > ULONG_MAX ? ULONG_MAX : static_cast<ULONG>(length);
    if (!BCRYPT_SUCCESS(BCryptHashData(state->hash, const_cast<PUCHAR>(data), block, 0))) return false;
    data += block;
    length -= block;
  }
  return true;
}

bool Finish(CMD5Core* state, unsigned char* digest) {
  if (state == nullptr || state->hash == nullptr) return false;
  const bool ok = BCRYPT_SUCCESS(BCryptFinishHash(state->hash, digest, static_cast<ULONG>(kDigestLength), 0));
  // A finished CNG hash made without the reusable flag takes no more data, so Start has to create
  // a new one.
  DropHash(state);
  return ok;
}

void Release(CMD5Core* state) {
  if (state == nullptr) return;
  DropHash(state);
  delete state;
}

bool Copy(const CMD5Core* from, CMD5Core*& to) {
  if (from == nullptr || from->hash == nullptr) return false;
  if (to == nullptr) to = new (std::nothrow) CMD5CngHash;
  if (to == nullptr) return false;
  // The two states must be distinct, because dropping the target's handle first would otherwise
  // destroy the source.
  DropHash(to);
  return BCRYPT_SUCCESS(BCryptDuplicateHash(from->hash, &to->hash, nullptr, 0, 0));
}

bool Digest(const void* bytes, size_t length, unsigned char* digest) {
  CMD5CngHash state;
  CMD5Core* pointer = &state;
  const bool ok = Start(pointer) && Feed(pointer, bytes, length) && Finish(pointer, digest);
  // Frees the handle when Feed failed and Finish never ran; after Finish it is already null.
  // Release would not do here, since it deletes the state.
  DropHash(&state);
  return ok;
}

}  // namespace vesk::platform::md5core
