/*
 * Computes MD5 digests through libcrypto's EVP interface; the state a caller holds is the EVP
 * context itself. Start allocates it when needed and initialises it, Feed adds bytes, and Finish
 * hands out the digest and resets the context, so Start has to run again before the next Feed.
 * Release frees it.
 */
#include "platform/md5_core.h"

#include <openssl/evp.h>

namespace vesk::platform::md5core {
namespace {

const EVP_MD* Md5() {
  // Fetched once for the process; the implicit fetch of EVP_md5() would repeat the provider look-up on
  // every initialisation.
  static const EVP_MD* md = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "MD5", nullptr);
    return fetched != nullptr ? fetched : EVP_md5();
  }();
  return md;
}

}  // namespace

bool Start(CMD5Core*& state) {
  if (state == nullptr) state = EVP_MD_CTX_new();
  return state != nullptr && EVP_DigestInit_ex(state, Md5(), nullptr) == 1;
}

bool Feed(CMD5Core* state, const void* bytes, size_t length) {
  return state != nullptr && EVP_DigestUpdate(state, bytes, length) == 1;
}

bool Finish(CMD5Core* state, unsigned char* digest) {
  if (state == nullptr) return false;
  // The digest lands here first, so the caller's 16 bytes stay untouched unless the whole step
  // succeeds.
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  const bool ok = EVP_DigestFinal_ex(state, out, &length) == 1 && length == kDigestLength;
  // Runs after a failure too. The context itself stays allocated, so Start can reuse it and the
  // caller still owes a Release.
  EVP_MD_CTX_reset(state);
  if (ok) {
    for (size_t i = 0; i < kDigestLength; ++i) digest[i] = out[i];
  }
  return ok;
}

void Release(CMD5Core* state) { EVP_MD_CTX_free(state); }

bool Copy(const CMD5Core* from, CMD5Core*& to) {
  if (from == nullptr) return false;
  // A context created here stays with the caller even when the copy fails.
  if (to == nullptr) to = EVP_MD_CTX_new();
  return to != nullptr && EVP_MD_CTX_copy_ex(to, from) == 1;
}

bool Digest(const void* bytes, size_t length, unsigned char* digest) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int outLength = 0;
  if (EVP_Digest(length > 0 ? bytes : "", length, out, &outLength, Md5(), nullptr) != 1 ||
      outLength != kDigestLength)
    return false;
  for (size_t i = 0; i < kDigestLength; ++i) digest[i] = out[i];
  return true;
}

}  // namespace vesk::platform::md5core
