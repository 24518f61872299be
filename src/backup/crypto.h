// The encrypted backup container: a 41-byte header (a 13-byte magic naming the version, a
// 16-byte salt, a 12-byte base nonce) followed by AES-256-GCM sealed chunks of 4096 plain-text
// bytes each, each stored as cipher text and 16-byte tag, chunk i sealed with the base nonce plus
// i (96-bit big-endian). The key is HKDF-SHA256 over the SHA-256 of the passphrase, with the
// container's salt and a fixed label.
//
// Version 2 ("MORVEK_ENC_V2", what is written) authenticates, with every chunk, the whole header
// and whether the chunk is the last one; the last chunk holds 0 to 4095 bytes, so one always
// follows the full ones. A container cut anywhere, extended, or given another header fails to
// open. Version 1 ("MORVEK_ENC_V1", written by earlier releases and still read) authenticates
// the chunks alone and marks no last chunk: a cut after a whole chunk opens as a shorter plain
// text, which only the gzip layer above can notice.
//
// EncryptWriter and DecryptReader are the two layers; each streams in constant memory and is
// used by one thread.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "backup/stream.h"
#include "base/result.h"

namespace vt::backup {

inline constexpr std::string_view kMagic = "MORVEK_ENC_V2";
inline constexpr std::string_view kMagicV1 = "MORVEK_ENC_V1";
inline constexpr size_t kMagicSize = 13;
inline constexpr size_t kSaltSize = 16;
inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kHeaderSize = kMagicSize + kSaltSize + kNonceSize;  // 41
inline constexpr size_t kChunkSize = 4096;
inline constexpr size_t kTagSize = 16;
// The HKDF info of every container (24 bytes); a container opens only with the same label.
inline constexpr std::string_view kKeyLabel = "vantrell-backup-key-v1.0";

enum class ContainerVersion { kV1 = 1, kV2 = 2 };

// Whether the first kMagicSize bytes of a file are the magic of a container version.
bool IsContainerMagic(std::string_view head);

using Key = std::array<unsigned char, 32>;
using Nonce = std::array<unsigned char, kNonceSize>;

Key DeriveKey(std::string_view passphrase, std::string_view salt);
// Adds one to the nonce read as an unsigned 96-bit big-endian number, wrapping at the top.
void IncrementNonce(Nonce& nonce);

class Cipher;

// Seals what is written into `dest` as one container. Close seals the last chunk (with version
// 1, only when bytes are left); the destination is not closed. Version 1 is written only to
// test that such containers still open.
class EncryptWriter final : public Sink {
 public:
  // Draws the salt and base nonce and writes the header. Errors: "generate salt: ...",
  // "generate nonce: ...", "create cipher: ...", "write header: ...".
  static base::Result<std::unique_ptr<EncryptWriter>> New(
      Sink& dest, std::string_view passphrase, ContainerVersion version = ContainerVersion::kV2);
  ~EncryptWriter() override;
  base::Status Write(std::string_view bytes) override;
  base::Status Close();

 private:
  EncryptWriter(Sink& dest, std::unique_ptr<Cipher> cipher, std::string header);
  base::Status Seal(std::string_view plain, bool last);
  Sink& dest_;
  std::unique_ptr<Cipher> cipher_;
  const std::string header_;
  const ContainerVersion version_;
  Nonce nonce_;
  bool closed_ = false;
  std::string buffer_;  // fewer than kChunkSize bytes between calls
  std::string sealed_;
};

// Opens a container of either version read from `src`, chunk by chunk. A chunk that fails to
// authenticate (wrong passphrase, changed, reordered or cut, another header) fails with
// "decrypt: ..." and nothing of it is handed out; so does a container that ends without its
// last chunk (version 2) or holds no chunk at all (version 1).
class DecryptReader final : public Source {
 public:
  // Consumes the header. Errors: "read header: ...", "invalid backup format (not encrypted or
  // wrong version)", "create cipher: ...".
  static base::Result<std::unique_ptr<DecryptReader>> New(Source& src, std::string_view passphrase);
  ~DecryptReader() override;
  base::Result<size_t> Read(char* buf, size_t n) override;

 private:
  DecryptReader(Source& src, std::unique_ptr<Cipher> cipher, std::string header);
  base::Error Fail(std::string_view why);  // ends the stream
  Source& src_;
  std::unique_ptr<Cipher> cipher_;
  const std::string header_;
  const ContainerVersion version_;
  Nonce nonce_;
  size_t chunks_ = 0;
  std::string sealed_;
  std::string plain_;
  size_t pos_ = 0;
  bool exhausted_ = false;
};

// Reads up to `n` bytes, stopping early only at the end of the stream.
base::Result<size_t> ReadFull(Source& src, char* buf, size_t n);

}  // namespace vt::backup
