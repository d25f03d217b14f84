// MD5 digests (RFC 1321) of files, partial samples of files and buffers, as 32 lowercase hex characters.
// The digest core is OpenSSL's libcrypto on POSIX systems and the system's CNG (BCrypt) on Windows.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

// The digest core's context: OpenSSL's EVP_MD_CTX, or a CNG hash object on Windows.
#if defined(_WIN32)
struct CMD5CngHash;
using CMD5Core = CMD5CngHash;
#else
struct evp_md_ctx_st;
using CMD5Core = evp_md_ctx_st;
#endif

// An incremental MD5 context, fresh (ready for input) from construction. CMD5::MD5Final leaves it zeroed:
// it takes no more input until Reset makes it fresh again.
class CMD5Context {
 public:
  CMD5Context();
  ~CMD5Context();
  CMD5Context(const CMD5Context&) = delete;
  CMD5Context& operator=(const CMD5Context&) = delete;

  // Starts over with the initial MD5 state; false when the digest core could not be set up.
  bool Reset();
  // True while the context takes input (fresh or partly fed, not yet finalised).
  bool IsLive() const { return m_bLive; }

 private:
  friend class CMD5;
  CMD5Core* m_pContext = nullptr;
  bool m_bLive = false;
};

class CMD5 {
 public:
  // The partial sample is read in blocks of this size.
  static constexpr size_t kReadBlock = 10240;
  // The full digest reads in blocks of this size: the same digest in a hundredth of the reads.
  static constexpr size_t kFullReadBlock = 0x100000;  // 1 MiB
  // Partial sample: once more than kPartialHead bytes are hashed, a file longer than kPartialWhole gets its
  // last kReadBlock bytes hashed next and nothing else; a shorter one stops there.
  static constexpr uint64_t kPartialHead = 0x100000;   // 1,048,576
  static constexpr uint64_t kPartialWhole = 0x102800;  // 1,058,816

  CMD5() = default;
  virtual ~CMD5() = default;
  CMD5(const CMD5&) = delete;
  CMD5& operator=(const CMD5&) = delete;

  // Digest of the file at path: all of it (full, read in blocks of kFullReadBlock) or the partial sample
  // (blocks of kReadBlock). Reading stops within one block once owner's m_bStop is set (owner may be null); the text is then the digest of the bytes read so far.
  // A file that cannot be opened gives "" and its errno in errorCode (no notice); a read, seek or digest
  // failure shows the notice "File Exception : MD5", gives "" and sets errorCode when the system gave a
  // code. On success errorCode is not touched.
  static std::string GetString(const CMD5* owner, const std::string& path, bool full, int& errorCode);
  // Digest of a buffer (null with length 0 is the empty buffer); "" after the notice "File Exception : MD5"
  // on failure, including null with a length.
  static std::string GetBufferString(const void* bytes, size_t length);
  // Feeds bytes into a live context; on failure (null bytes with a length, a finalised context, a digest
  // error) the notice "File Exception : MD5Update" is shown and the context is left as it was.
  static void MD5Update(CMD5Context& context, const void* bytes, size_t length);
  // Digest of everything fed into the context; the context is zeroed afterwards. "" after the notice
  // "File Exception : MD5Final" when the context is not live or the digest fails.
  static std::string MD5Final(CMD5Context& context);
  // Digest of everything fed into the context so far; the context stays live and takes more input. ""
  // after the notice "File Exception : MD5Final" when the context is not live or the digest fails.
  static std::string MD5Peek(const CMD5Context& context);

  // Set from another thread to end a running GetString with this object as owner.
  std::atomic<bool> m_bStop{false};
};
