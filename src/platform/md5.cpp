#include "platform/md5.h"

#include <openssl/evp.h>

#include <cerrno>

#include "platform/file.h"
#include "platform/notice.h"

namespace {

constexpr char kCaption[] = "Error";

const EVP_MD* Md5() {
  // Fetched once for the process; the implicit fetch of EVP_md5() would repeat the provider look-up on
  // every initialisation.
  static const EVP_MD* md = [] {
    const EVP_MD* fetched = EVP_MD_fetch(nullptr, "MD5", nullptr);
    return fetched != nullptr ? fetched : EVP_md5();
  }();
  return md;
}

std::string Hex(const unsigned char* digest, unsigned int length) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text(static_cast<size_t>(length) * 2, '0');
  for (unsigned int i = 0; i < length; ++i) {
    text[2 * i] = kDigits[digest[i] >> 4];
    text[2 * i + 1] = kDigits[digest[i] & 0x0F];
  }
  return text;
}

void Notice(const char* text) {
  vesk::platform::ShowNotice(text, kCaption);
}

// Digest of everything fed into ctx; ctx is reset (zeroed) afterwards. False on a digest failure.
bool FinishDigest(EVP_MD_CTX* ctx, std::string& hex) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  const bool ok = EVP_DigestFinal_ex(ctx, digest, &length) == 1 && length == 16;
  EVP_MD_CTX_reset(ctx);
  if (ok) hex = Hex(digest, length);
  return ok;
}

}  // namespace

CMD5Context::CMD5Context() {
  Reset();
}

CMD5Context::~CMD5Context() {
  EVP_MD_CTX_free(m_pContext);
}

bool CMD5Context::Reset() {
  m_bLive = false;
  if (m_pContext == nullptr) m_pContext = EVP_MD_CTX_new();
  if (m_pContext == nullptr) return false;
  m_bLive = EVP_DigestInit_ex(m_pContext, Md5(), nullptr) == 1;
  return m_bLive;
}

std::string CMD5::GetString(const CMD5* owner, const std::string& path, bool full, int& errorCode) {
  vesk::platform::File file;
  if (!file.Open(path, vesk::platform::File::Mode::kRead)) {
    errorCode = file.LastError();
    return std::string();
  }
  if (file.IsDirectory()) {
    errorCode = EISDIR;
    return std::string();
  }
  file.AdviseSequential();

  CMD5Context context;
  if (!context.IsLive()) {
    Notice("File Exception : MD5");
    return std::string();
  }
  EVP_MD_CTX* ctx = context.m_pContext;
  unsigned char block[kReadBlock];
  uint64_t total = 0;
  bool first = true;
  int64_t count = file.Read(block, sizeof block);
  while (count > 0 && !(owner != nullptr && owner->m_bStop.load(std::memory_order_relaxed))) {
    total += static_cast<uint64_t>(count);
    if (EVP_DigestUpdate(ctx, block, static_cast<size_t>(count)) != 1) {
      Notice("File Exception : MD5");
      return std::string();
    }
    if (!full && total > kPartialHead) {
      const int64_t length = file.Size();
      if (length < 0) {
        errorCode = errno;
        Notice("File Exception : MD5");
        return std::string();
      }
      if (static_cast<uint64_t>(length) <= kPartialWhole) break;
      if (!first) break;
      if (!file.Seek(static_cast<uint64_t>(length) - kReadBlock)) {
        errorCode = file.LastError();
        Notice("File Exception : MD5");
        return std::string();
      }
      first = false;
    }
    count = file.Read(block, sizeof block);
  }
  if (count < 0) {
    errorCode = file.LastError();
    Notice("File Exception : MD5");
    return std::string();
  }
  file.Close();
  std::string hex;
  if (!FinishDigest(ctx, hex)) {
    Notice("File Exception : MD5");
    return std::string();
  }
  context.m_bLive = false;
  return hex;
}

std::string CMD5::GetBufferString(const void* bytes, size_t length) {
  if (bytes == nullptr && length > 0) {
    Notice("File Exception : MD5");
    return std::string();
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLength = 0;
  if (EVP_Digest(length > 0 ? bytes : "", length, digest, &digestLength, Md5(), nullptr) != 1 ||
      digestLength != 16) {
    Notice("File Exception : MD5");
    return std::string();
  }
  return Hex(digest, digestLength);
}

void CMD5::MD5Update(CMD5Context& context, const void* bytes, size_t length) {
  if (!context.m_bLive || (bytes == nullptr && length > 0)) {
    Notice("File Exception : MD5Update");
    return;
  }
  if (length == 0) return;
  if (EVP_DigestUpdate(context.m_pContext, bytes, length) != 1) Notice("File Exception : MD5Update");
}

std::string CMD5::MD5Final(CMD5Context& context) {
  if (!context.m_bLive) {
    Notice("File Exception : MD5Final");
    return std::string();
  }
  std::string hex;
  const bool ok = FinishDigest(context.m_pContext, hex);
  context.m_bLive = false;
  if (!ok) {
    Notice("File Exception : MD5Final");
    return std::string();
  }
  return hex;
}
