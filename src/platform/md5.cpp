#include "platform/md5.h"

#include <cerrno>
#include <memory>
#include <new>

#include "platform/file.h"
#include "platform/md5_core.h"
#include "platform/notice.h"

namespace md5core = vesk::platform::md5core;

namespace {

constexpr char kCaption[] = "Error";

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

// Digest of everything fed into state; state is reset (zeroed) afterwards. False on a digest failure.
bool FinishDigest(CMD5Core* state, std::string& hex) {
  unsigned char digest[md5core::kDigestLength];
  const bool ok = md5core::Finish(state, digest);
  if (ok) hex = Hex(digest, md5core::kDigestLength);
  return ok;
}

}  // namespace

CMD5Context::CMD5Context() {
  Reset();
}

CMD5Context::~CMD5Context() {
  md5core::Release(m_pContext);
}

bool CMD5Context::Reset() {
  m_bLive = md5core::Start(m_pContext);
  return m_bLive;
}

namespace {

// Opens the file to digest, refusing a folder; false with the system's code in errorCode.
bool OpenForDigest(vesk::platform::File& file, const std::string& path, int& errorCode) {
  if (!file.Open(path, vesk::platform::File::Mode::kRead)) {
    errorCode = file.LastError();
    return false;
  }
  if (file.IsDirectory()) {
    errorCode = EISDIR;
    return false;
  }
  file.AdviseSequential();
  return true;
}

// Where the partial sample goes once its head is hashed: on to the file's tail, or to its end.
enum class SampleStep { kGoOn, kDone, kFailed };

// After a read of the partial sample: a file no longer than the whole sample, or one whose tail is already
// hashed, is done; else the next read is the file's last block. kFailed with errorCode set (the notice shown).
SampleStep SkipToTail(vesk::platform::File& file, bool& tailRead, int& errorCode) {
  const int64_t length = file.Size();
  if (length < 0) {
    errorCode = errno;
    Notice("File Exception : MD5");
    return SampleStep::kFailed;
  }
  if (static_cast<uint64_t>(length) <= CMD5::kPartialWhole || tailRead) return SampleStep::kDone;
  if (!file.Seek(static_cast<uint64_t>(length) - CMD5::kReadBlock)) {
    errorCode = file.LastError();
    Notice("File Exception : MD5");
    return SampleStep::kFailed;
  }
  tailRead = true;
  return SampleStep::kGoOn;
}

// Feeds the file (all of it, or the partial sample) into ctx in blocks of blockSize until its end, the
// sample's end or the owner's stop; false after a read, seek or digest failure (the notice shown).
bool FeedFile(vesk::platform::File& file, CMD5Core* ctx, unsigned char* block, size_t blockSize, bool full,
              const std::atomic<bool>* stop, int& errorCode) {
  uint64_t total = 0;
  bool tailRead = false;
  int64_t count = file.Read(block, blockSize);
  while (count > 0 && !(stop != nullptr && stop->load(std::memory_order_relaxed))) {
    total += static_cast<uint64_t>(count);
    if (!md5core::Feed(ctx, block, static_cast<size_t>(count))) {
      Notice("File Exception : MD5");
      return false;
    }
    if (!full && total > CMD5::kPartialHead) {
      const SampleStep step = SkipToTail(file, tailRead, errorCode);
      if (step == SampleStep::kFailed) return false;
      if (step == SampleStep::kDone) break;
    }
    count = file.Read(block, blockSize);
  }
  if (count < 0) {
    errorCode = file.LastError();
    Notice("File Exception : MD5");
    return false;
  }
  return true;
}

}  // namespace

std::string CMD5::GetString(const CMD5* owner, const std::string& path, bool full, int& errorCode) {
  vesk::platform::File file;
  if (!OpenForDigest(file, path, errorCode)) return std::string();
  CMD5Context context;
  if (!context.IsLive()) {
    Notice("File Exception : MD5");
    return std::string();
  }
  CMD5Core* ctx = context.m_pContext;
  unsigned char small[kReadBlock];
  std::unique_ptr<unsigned char[]> large(full ? new (std::nothrow) unsigned char[kFullReadBlock] : nullptr);
  // Without the memory for a large block the full digest reads small ones: the same digest.
  unsigned char* const block = large ? large.get() : small;
  const size_t blockSize = large ? kFullReadBlock : kReadBlock;
  if (!FeedFile(file, ctx, block, blockSize, full, owner != nullptr ? &owner->m_bStop : nullptr, errorCode))
    return std::string();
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
  unsigned char digest[md5core::kDigestLength];
  if (!md5core::Digest(length > 0 ? bytes : "", length, digest)) {
    Notice("File Exception : MD5");
    return std::string();
  }
  return Hex(digest, md5core::kDigestLength);
}

void CMD5::MD5Update(CMD5Context& context, const void* bytes, size_t length) {
  if (!context.m_bLive || (bytes == nullptr && length > 0)) {
    Notice("File Exception : MD5Update");
    return;
  }
  if (length == 0) return;
  if (!md5core::Feed(context.m_pContext, bytes, length)) Notice("File Exception : MD5Update");
}

std::string CMD5::MD5Peek(const CMD5Context& context) {
  std::string hex;
  CMD5Context copy;
  if (!context.m_bLive || !md5core::Copy(context.m_pContext, copy.m_pContext) ||
      !FinishDigest(copy.m_pContext, hex)) {
    Notice("File Exception : MD5Final");
    return std::string();
  }
  copy.m_bLive = false;
  return hex;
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
