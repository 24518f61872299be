// The encrypted backup container: a 41-byte header (the magic "MORVEK_ENC_V1", a 16-byte salt,
// a 12-byte base nonce) followed by AES-256-GCM sealed chunks of 4096 plain-text bytes each
// (the last one shorter), each stored as cipher text and 16-byte tag, chunk i sealed with the
// base nonce plus i (96-bit big-endian). The key is HKDF-SHA256 over the SHA-256 of the
// passphrase, with the container's salt and a fixed label. EncryptWriter and DecryptReader are
// the two layers; each streams in constant memory and is used by one thread.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "backup/stream.h"
#include "base/result.h"

namespace vt::backup {

inline constexpr std::string_view kMagic = "MORVEK_ENC_V1";
inline constexpr size_t kSaltSize = 16;
inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kHeaderSize = 13 + kSaltSize + kNonceSize;  // 41
inline constexpr size_t kChunkSize = 4096;
inline constexpr size_t kTagSize = 16;
// The HKDF info of every container (24 bytes); a container opens only with the same label.
inline constexpr std::string_view kKeyLabel = "vantrell-backup-key-v1.0";

using Key = std::array<unsigned char, 32>;
using Nonce = std::array<unsigned char, kNonceSize>;

Key DeriveKey(std::string_view passphrase, std::string_view salt);
// Adds one to the nonce read as an unsigned 96-bit big-endian number, wrapping at the top.
void IncrementNonce(Nonce& nonce);

class Cipher;

// Seals what is written into `dest` as one container. Close seals the last short chunk; the
// destination is not closed.
class EncryptWriter final : public Sink {
 public:
  // Draws the salt and base nonce and writes the header. Errors: "generate salt: ...",
  // "generate nonce: ...", "create cipher: ...", "write header: ...".
  static base::Result<std::unique_ptr<EncryptWriter>> New(Sink& dest, std::string_view passphrase);
  ~EncryptWriter() override;
  base::Status Write(std::string_view bytes) override;
  base::Status Close();

 private:
  EncryptWriter(Sink& dest, std::unique_ptr<Cipher> cipher, const Nonce& nonce);
  base::Status Seal(std::string_view plain);
  Sink& dest_;
  std::unique_ptr<Cipher> cipher_;
  Nonce nonce_;
  std::string buffer_;  // fewer than kChunkSize bytes between calls
  std::string sealed_;
};

// Opens a container read from `src`, chunk by chunk. A chunk that fails to authenticate
// (wrong passphrase, changed, reordered or cut) fails with "decrypt: ..." and nothing of it is
// handed out.
class DecryptReader final : public Source {
 public:
  // Consumes the header. Errors: "read header: ...", "invalid backup format (not encrypted or
  // wrong version)", "create cipher: ...".
  static base::Result<std::unique_ptr<DecryptReader>> New(Source& src, std::string_view passphrase);
  ~DecryptReader() override;
  base::Result<size_t> Read(char* buf, size_t n) override;

 private:
  DecryptReader(Source& src, std::unique_ptr<Cipher> cipher, const Nonce& nonce);
  Source& src_;
  std::unique_ptr<Cipher> cipher_;
  Nonce nonce_;
  std::string sealed_;
  std::string plain_;
  size_t pos_ = 0;
  bool exhausted_ = false;
};

// Reads up to `n` bytes, stopping early only at the end of the stream.
base::Result<size_t> ReadFull(Source& src, char* buf, size_t n);

}  // namespace vt::backup
