/*
 * Turns a byte stream into a sealed container and back, one chunk of at most 4096 plain bytes at a
 * time. Both directions derive the key from the passphrase and the salt in the header, key one
 * Cipher with it, and start from the base nonce in the same header. Each side then adds one to its
 * nonce after every chunk, so chunks open only in the order they were sealed. The header is
 * therefore written and read before anything else, and both objects keep it to authenticate
 * version 2 chunks.
 */
#include "backup/crypto.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/sha.h>

#include "base/log.h"
#include "crypto/id.h"

namespace vt::backup {
namespace {

// Whatever is not the version 1 magic counts as version 2, so the header must be known good first:
// EncryptWriter::New builds it itself and DecryptReader::New checks it with IsContainerMagic.
ContainerVersion VersionOf(std::string_view header) {
  return header.substr(0, kMagicSize) == kMagicV1 ? ContainerVersion::kV1 : ContainerVersion::kV2;
}

// The nonce is the last field, bytes 29 to 40 of the 41-byte header.
Nonce BaseNonce(std::string_view header) {
  Nonce nonce{};
  const std::string_view n = header.substr(kMagicSize + kSaltSize, kNonceSize);
  std::copy(n.begin(), n.end(), nonce.begin());
  return nonce;
}

// What a version 2 chunk is authenticated with besides its own bytes: the container's header
// and whether the chunk is the last one. Version 1 authenticates nothing else.
std::string ChunkAAD(ContainerVersion version, std::string_view header, bool last) {
  if (version == ContainerVersion::kV1) return {};
  std::string aad(header);
  // For version 2 this makes 42 bytes, the 41 of the header and the flag. Sealing and opening must
  // build them identically or the tag does not match.
  aad.push_back(last ? '\x01' : '\x00');
  return aad;
}

}  // namespace

// substr clamps to the length of `head`, so a shorter input just compares unequal.
bool IsContainerMagic(std::string_view head) {
  head = head.substr(0, kMagicSize);
  return head == kMagic || head == kMagicV1;
}

// AES-256-GCM with one key, sealing or opening one chunk per call under a given nonce.
class Cipher {
 public:
  static base::Result<std::unique_ptr<Cipher>> New(const Key& key, bool encrypt) {
    std::unique_ptr<Cipher> c(new Cipher(encrypt));
    if (c->ctx_ == nullptr) return base::Internal("create cipher: out of memory");
    // The direction is fixed here together with the key. Seal and Open later pass only a nonce,
    // and the null arguments keep the cipher and key already set. The nonce length is set before
    // any nonce is given.
    auto init = encrypt ? EVP_EncryptInit_ex : EVP_DecryptInit_ex;
    if (init(c->ctx_, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(c->ctx_, EVP_CTRL_GCM_SET_IVLEN, kNonceSize, nullptr) != 1 ||
        init(c->ctx_, nullptr, nullptr, key.data(), nullptr) != 1) {
      return base::Internal("create cipher: AES-256-GCM is not available");
    }
    return c;
  }
  // Freeing a null context is allowed, which New relies on when the allocation failed.
  ~Cipher() { EVP_CIPHER_CTX_free(ctx_); }

  // Appends cipher text and tag of `plain`, authenticated together with `aad`, to `out`.
  bool Seal(const Nonce& nonce, std::string_view aad, std::string_view plain, std::string& out) {
    const size_t at = out.size();
    // GCM cipher text is as long as its plain text, so the tag starts at plain.size(): 4096 bytes
    // in make 4112 out.
    out.resize(at + plain.size() + kTagSize);
    auto* dst = reinterpret_cast<unsigned char*>(out.data() + at);
    int len = 0;
    int fin = 0;
    int aad_len = 0;
    // The additional data goes in with a null output buffer and must precede the plain text; the
    // tag can be fetched only after the final call.
    if (EVP_EncryptInit_ex(ctx_, nullptr, nullptr, nullptr, nonce.data()) != 1 ||
        (!aad.empty() && EVP_EncryptUpdate(ctx_, nullptr, &aad_len, Bytes(aad),
                                           static_cast<int>(aad.size())) != 1) ||
        EVP_EncryptUpdate(ctx_, dst, &len, Bytes(plain), static_cast<int>(plain.size())) != 1 ||
        EVP_EncryptFinal_ex(ctx_, dst + len, &fin) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_GET_TAG, kTagSize, dst + plain.size()) != 1) {
      // Takes back the partial output, leaving `out` as the caller passed it.
      out.resize(at);
      return false;
    }
    return true;
  }

  // The plain text of `sealed` (cipher text and tag) into `out`; false when it does not
  // authenticate together with `aad`.
  bool Open(const Nonce& nonce, std::string_view aad, std::string_view sealed, std::string& out) {
    // Keeps the subtraction below from wrapping around. Exactly 16 bytes is valid: a tag over an
    // empty chunk.
    if (sealed.size() < kTagSize) return false;
    const size_t n = sealed.size() - kTagSize;
    out.resize(n);
    auto* dst = reinterpret_cast<unsigned char*>(out.data());
    int len = 0;
    int fin = 0;
    int aad_len = 0;
    // The control call takes a non-const pointer, hence the copy.
    std::string tag(sealed.substr(n));
    // The update call already writes plain text before anything is verified; the final call
    // compares the tag. That is why `out` is cleared unless every step succeeded.
    const bool ok = EVP_DecryptInit_ex(ctx_, nullptr, nullptr, nullptr, nonce.data()) == 1 &&
                    (aad.empty() || EVP_DecryptUpdate(ctx_, nullptr, &aad_len, Bytes(aad),
                                                      static_cast<int>(aad.size())) == 1) &&
                    EVP_DecryptUpdate(ctx_, dst, &len, Bytes(sealed), static_cast<int>(n)) == 1 &&
                    EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) == 1 &&
                    EVP_DecryptFinal_ex(ctx_, dst + len, &fin) == 1;
    if (!ok) out.clear();
    return ok;
  }

 private:
  explicit Cipher(bool /*encrypt*/) : ctx_(EVP_CIPHER_CTX_new()) {}
  static const unsigned char* Bytes(std::string_view s) {
    return reinterpret_cast<const unsigned char*>(s.data());
  }
  EVP_CIPHER_CTX* ctx_;
};

// The passphrase is hashed to 32 bytes, which HKDF then mixes with the salt and kKeyLabel. The
// same passphrase and salt give the same key, which is how a reader gets it back from the header.
Key DeriveKey(std::string_view passphrase, std::string_view salt) {
  unsigned char ikm[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(passphrase.data()), passphrase.size(), ikm);
  Key key{};
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  EVP_KDF_CTX* ctx = kdf != nullptr ? EVP_KDF_CTX_new(kdf) : nullptr;
  // The parameter constructor wants a writable string, and its size of 0 means the length is taken
  // from the terminator.
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, ikm, sizeof ikm),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(salt.data()),
                                        salt.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(kKeyLabel.data()),
                                        kKeyLabel.size()),
      OSSL_PARAM_construct_end()};
  // A failed fetch or context ends up here as false; both free calls accept null.
  const bool ok = ctx != nullptr && EVP_KDF_derive(ctx, key.data(), key.size(), params) == 1;
  EVP_KDF_CTX_free(ctx);
  EVP_KDF_free(kdf);
  // Wiped before the result is looked at, so the passphrase hash is cleared on failure too.
  OPENSSL_cleanse(ikm, sizeof ikm);
  // Deriving 32 bytes cannot fail with a working library; going on without a key would seal
  // archives nobody can open.
  if (!ok) base::Fatal("HKDF failed: OpenSSL could not derive the backup key");
  return key;
}

void IncrementNonce(Nonce& nonce) {
  // Carries from the last byte toward the first and stops at the first byte that does not wrap to
  // 0: an ending of 01 FF becomes 02 00.
  for (size_t i = nonce.size(); i-- > 0;) {
    if (++nonce[i] != 0) return;
  }
}

base::Result<size_t> ReadFull(Source& src, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    VT_ASSIGN_OR_RETURN(size_t k, src.Read(buf + got, n - got));
    // A read of 0 bytes means the end of the stream. DecryptReader takes a short count as the sign
    // of the last chunk, so a merely slow source must not end the loop.
    if (k == 0) break;
    got += k;
  }
  return got;
}

// --- EncryptWriter ---------------------------------------------------------------------------

EncryptWriter::EncryptWriter(Sink& dest, std::unique_ptr<Cipher> cipher, std::string header)
    : dest_(dest),
      cipher_(std::move(cipher)),
      header_(std::move(header)),
      version_(VersionOf(header_)),
      nonce_(BaseNonce(header_)) {
  // version_ and nonce_ are computed from the member header_, which is declared before them and so
  // already holds the moved string.
  buffer_.reserve(kChunkSize);
}
EncryptWriter::~EncryptWriter() = default;

base::Result<std::unique_ptr<EncryptWriter>> EncryptWriter::New(Sink& dest,
                                                                std::string_view passphrase,
                                                                ContainerVersion version) {
  auto salt = crypto::RandomBytes(kSaltSize);
  if (!salt) return base::Wrap(salt.error(), "generate salt");
  Key key = DeriveKey(passphrase, *salt);
  auto cipher = Cipher::New(key, true);
  // The cipher context holds the key from here on; the local copy is wiped before the error check,
  // so both paths clear it.
  OPENSSL_cleanse(key.data(), key.size());
  if (!cipher) return std::move(cipher).error();
  auto nonce = crypto::RandomBytes(kNonceSize);
  if (!nonce) return base::Wrap(nonce.error(), "generate nonce");
  std::string header;
  // Magic, salt, nonce: BaseNonce and DecryptReader::New find the fields by these offsets.
  header.append(version == ContainerVersion::kV1 ? kMagicV1 : kMagic).append(*salt).append(*nonce);
  if (auto st = dest.Write(header); !st) return base::Wrap(st.error(), "write header");
  return std::unique_ptr<EncryptWriter>(
      new EncryptWriter(dest, std::move(*cipher), std::move(header)));
}

base::Status EncryptWriter::Seal(std::string_view plain, bool last) {
  // Cipher::Seal appends, so the previous chunk has to go first.
  sealed_.clear();
  if (!cipher_->Seal(nonce_, ChunkAAD(version_, header_, last), plain, sealed_)) {
    return base::Internal("seal: AES-GCM failed");
  }
  VT_TRY(dest_.Write(sealed_));
  // The first chunk uses the base nonce itself, the second the base plus one. GCM must not use a
  // nonce twice under one key.
  IncrementNonce(nonce_);
  return base::Ok();
}

base::Status EncryptWriter::Write(std::string_view bytes) {
  if (closed_) return base::FailedPrecondition("write: the container is closed");
  // A full chunk is never the last one: the last one holds what is left at Close.
  if (!buffer_.empty()) {
    // Tops up the pending chunk first. With 4000 bytes pending, a write of 5000 gives 96 to it and
    // seals it, seals 4096 more directly below, and leaves 808 in the buffer.
    const size_t take = std::min(bytes.size(), kChunkSize - buffer_.size());
    buffer_.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
    if (buffer_.size() < kChunkSize) return base::Ok();
    VT_TRY(Seal(buffer_, false));
    buffer_.clear();
  }
  // The buffer is empty here, so full chunks are sealed straight from the caller's bytes without a
  // copy.
  while (bytes.size() >= kChunkSize) {
    VT_TRY(Seal(bytes.substr(0, kChunkSize), false));
    bytes.remove_prefix(kChunkSize);
  }
  buffer_.append(bytes);
  return base::Ok();
}

base::Status EncryptWriter::Close() {
  if (closed_) return base::Ok();
  // Set before sealing, so a repeated call cannot add a second last chunk.
  closed_ = true;
  if (version_ == ContainerVersion::kV1 && buffer_.empty()) return base::Ok();
  // Version 2 seals even an empty buffer. After 8192 bytes, two full chunks are followed by one of
  // just a 16-byte tag, 8281 bytes with the header.
  VT_TRY(Seal(buffer_, true));
  buffer_.clear();
  return base::Ok();
}

// --- DecryptReader ---------------------------------------------------------------------------

DecryptReader::DecryptReader(Source& src, std::unique_ptr<Cipher> cipher, std::string header)
    : src_(src),
      cipher_(std::move(cipher)),
      header_(std::move(header)),
      version_(VersionOf(header_)),
      nonce_(BaseNonce(header_)) {}
DecryptReader::~DecryptReader() = default;

base::Result<std::unique_ptr<DecryptReader>> DecryptReader::New(Source& src,
                                                                std::string_view passphrase) {
  std::string header(kHeaderSize, '\0');
  auto got = ReadFull(src, header.data(), kHeaderSize);
  if (!got) return base::Wrap(got.error(), "read header");
  if (*got < kHeaderSize) return base::InvalidArgument("read header: unexpected EOF");
  // Checked before the key is derived, and before the constructor reads the version from the
  // header.
  if (!IsContainerMagic(header)) {
    return base::InvalidArgument("invalid backup format (not encrypted or wrong version)");
  }
  Key key = DeriveKey(passphrase, std::string_view(header).substr(kMagicSize, kSaltSize));
  auto cipher = Cipher::New(key, false);
  OPENSSL_cleanse(key.data(), key.size());
  if (!cipher) return std::move(cipher).error();
  return std::unique_ptr<DecryptReader>(
      new DecryptReader(src, std::move(*cipher), std::move(header)));
}

// Drops any plain text and marks the end, so later reads return 0. The error is reported once, and
// the caller must not take that 0 for a complete stream.
base::Error DecryptReader::Fail(std::string_view why) {
  exhausted_ = true;
  plain_.clear();
  pos_ = 0;
  return base::InvalidArgument("decrypt: " + std::string(why));
}

base::Result<size_t> DecryptReader::Read(char* buf, size_t n) {
  // A loop rather than a test, because the last chunk of version 2 may open to no bytes at all;
  // the next round then finds exhausted_ set and returns 0.
  while (pos_ == plain_.size()) {
    if (exhausted_) return size_t{0};
    sealed_.resize(kChunkSize + kTagSize);
    auto got = ReadFull(src_, sealed_.data(), sealed_.size());
    if (!got) return base::Wrap(got.error(), "read ciphertext");
    // Only a short read ends the stream, so a chunk shorter than a full one is the last.
    const bool last = *got < sealed_.size();
    if (last) exhausted_ = true;
    // Version 1 has no end mark, so running out exactly between chunks is its normal end, unless
    // no chunk came before.
    if (version_ == ContainerVersion::kV1 && *got == 0) {
      if (chunks_ == 0) return Fail("container holds no data");
      return size_t{0};
    }
    // A version 2 container cut exactly after a full chunk gets here with 0 bytes. A cut that
    // leaves 16 or more bytes of a chunk fails at the tag below instead.
    if (version_ == ContainerVersion::kV2 && *got < kTagSize) {
      return Fail("container is truncated (its last chunk is missing)");
    }
    sealed_.resize(*got);
    // plain_ is replaced only once all of it was handed out, and its bytes reach the caller only
    // after the whole chunk authenticated.
    if (!cipher_->Open(nonce_, ChunkAAD(version_, header_, last), sealed_, plain_)) {
      return Fail("message authentication failed");
    }
    IncrementNonce(nonce_);
    ++chunks_;
    pos_ = 0;
  }
  // One call never crosses a chunk, so it may return less than asked: reads of 1000 from a full
  // chunk give 1000 four times, then 96.
  const size_t k = std::min(n, plain_.size() - pos_);
  std::copy(plain_.data() + pos_, plain_.data() + pos_ + k, buf);
  pos_ += k;
  return k;
}

}  // namespace vt::backup
