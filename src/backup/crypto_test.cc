/*
 * Checks the encrypted container from both ends: its exact size, round trips, and the refusal of
 * cut, altered or forged input. Seal runs a text through EncryptWriter into a string and Open
 * reads a container back through DecryptReader, so the tests edit whole containers by offset, from
 * kHeaderSize in steps of kSealedFull. The start of an error message tells whether the header or
 * the decryption refused.
 */
#include "backup/crypto.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "backup/memory_streams.h"
#include "testing/assert_ok.h"

namespace vt::backup {
namespace {

using ::testing::HasSubstr;

// A fixed pattern: 7, 38, 69 and so on, modulo 256. It repeats after 256 bytes, so the full
// 4096-byte chunks of one text hold the same bytes.
std::string Plain(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + 7) & 0xff);
  return s;
}

std::string Seal(std::string_view plain, std::string_view passphrase, size_t write_step = 1000,
                 ContainerVersion version = ContainerVersion::kV2) {
  StringSink sink;
  auto w = EncryptWriter::New(sink, passphrase, version);
  EXPECT_OK(w);
  // An empty text makes no Write call, so its container comes from New and Close alone. The
  // default step of 1000 does not divide 4096: the fifth write crosses the first chunk boundary.
  for (size_t i = 0; i < plain.size(); i += write_step) {
    EXPECT_TRUE((*w)->Write(plain.substr(i, write_step)));
  }
  EXPECT_TRUE((*w)->Close());
  return sink.data;
}

// Turns two hex digits into one byte, so "4d" becomes 'M'; a lone digit at the end is dropped.
std::string FromHex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

constexpr size_t kSealedFull = kChunkSize + kTagSize;

// Gives the whole plain text or the first error, from the header or from a later read; what was
// read before the error is discarded. The step of 777 applies to the source and to the reads, so
// neither lines up with the chunks.
base::Result<std::string> Open(std::string container, std::string_view passphrase,
                               size_t read_step = 777) {
  StringSource src(std::move(container), read_step);
  VT_ASSIGN_OR_RETURN(auto r, DecryptReader::New(src, passphrase));
  std::string out;
  char buf[1000];
  while (true) {
    VT_ASSIGN_OR_RETURN(size_t n, r->Read(buf, std::min(read_step, sizeof buf)));
    if (n == 0) return out;
    out.append(buf, n);
  }
}

TEST(ContainerTest, LayoutAndRoundTrip) {
  // The last chunk holds what is left after the full ones, 0 to 4095 bytes, so one always
  // follows them; version 1 wrote no chunk for nothing and no short one after full ones.
  struct Case {
    ContainerVersion version;
    size_t plain;
    // The header takes 41 bytes and a chunk adds a 16-byte tag: 5000 plain bytes are 4096 + 904,
    // so 41 + 4112 + 920 = 5073.
    size_t container;
  } cases[] = {
      {ContainerVersion::kV2, 0, 41 + 16},
      {ContainerVersion::kV2, 1, 41 + 17},
      {ContainerVersion::kV2, 4096, 41 + 4112 + 16},
      {ContainerVersion::kV2, 5000, 5073},
      {ContainerVersion::kV2, 8192, 41 + 2 * 4112 + 16},
      {ContainerVersion::kV1, 1, 41 + 17},
      {ContainerVersion::kV1, 4096, 41 + 4112},
      {ContainerVersion::kV1, 5000, 5073},
      {ContainerVersion::kV1, 8192, 8265},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.version)) + ": " + std::to_string(c.plain));
    const std::string plain = Plain(c.plain);
    const std::string sealed = Seal(plain, "correct horse", 1000, c.version);
    EXPECT_EQ(sealed.size(), c.container);
    EXPECT_EQ(sealed.substr(0, 13),
              c.version == ContainerVersion::kV2 ? "MORVEK_ENC_V2" : "MORVEK_ENC_V1");
    EXPECT_TRUE(IsContainerMagic(sealed));
    auto back = Open(sealed, "correct horse");
    ASSERT_OK(back);
    EXPECT_EQ(*back, plain);
  }
  // Every container draws its own salt and nonce.
  EXPECT_NE(Seal("x", "p").substr(13, 28), Seal("x", "p").substr(13, 28));
}

TEST(ContainerTest, AContainerOfAnEarlierReleaseStillOpens) {
  // Written by the version 1 format's own rules (passphrase "old passphrase", salt 00..0f, a
  // base nonce ending in 0xFF), one chunk.
  const std::string v1 = FromHex(
      "4d4f5256454b5f454e435f5631000102030405060708090a0b0c0d0e0f0707070707070707070707ff159d3e"
      "3641647dc78efe164e513e43b3050f2f0ff7e5881d930a0bb7aa9de8c7ef364437cf6ca22666f1a1590b");
  // These bytes do not come from Seal, so a change made alike to writer and reader would still
  // fail here.
  auto plain = Open(v1, "old passphrase");
  ASSERT_OK(plain);
  EXPECT_EQ(*plain, "written by an earlier release");
  EXPECT_FALSE(Open(v1, "new passphrase"));
}

TEST(ContainerTest, ACutContainerIsRefusedAtEveryChunkBoundary) {
  // The first size ends in a 100-byte chunk, the second in an empty one that is 16 tag bytes
  // alone.
  for (size_t plain_size : {size_t{3} * 4096 + 100, size_t{3} * 4096}) {
    SCOPED_TRACE(plain_size);
    const std::string plain = Plain(plain_size);
    const std::string sealed = Seal(plain, "correct horse");
    // The header alone, after each full chunk, and one byte short of the end.
    std::vector<size_t> cuts;
    // Both sizes give the cuts 41, 4153, 8265 and 12377.
    for (size_t at = kHeaderSize; at < sealed.size(); at += kSealedFull) cuts.push_back(at);
    cuts.push_back(sealed.size() - 1);
    cuts.push_back(sealed.size() - kTagSize);
    for (size_t at : cuts) {
      SCOPED_TRACE(at);
      auto r = Open(sealed.substr(0, at), "correct horse");
      ASSERT_FALSE(r);
      EXPECT_THAT(r.error().message(), HasSubstr("decrypt: "));
    }
  }
  // What version 1 could not tell: a cut after a whole chunk opens as a shorter plain text.
  const std::string plain = Plain(3 * 4096 + 100);
  const std::string v1 = Seal(plain, "correct horse", 1000, ContainerVersion::kV1);
  // Keeps 41 + 2 * 4112 = 8265 bytes, which open as the first 8192 plain bytes.
  auto cut = Open(v1.substr(0, kHeaderSize + 2 * kSealedFull), "correct horse");
  ASSERT_OK(cut);
  EXPECT_EQ(*cut, plain.substr(0, 2 * kChunkSize));
}

TEST(ContainerTest, AForgedOrExtendedContainerIsRefused) {
  const std::string plain = Plain(2 * 4096 + 10);
  const std::string sealed = Seal(plain, "correct horse");
  // Puts another header before unchanged chunks, which were sealed under the original one.
  auto with_header = [&](std::string header) { return header + sealed.substr(kHeaderSize); };
  std::string other_nonce = sealed.substr(0, kHeaderSize);
  other_nonce[kHeaderSize - 1] ^= 1;
  const std::string empty = Seal("", "correct horse");
  std::string bare = empty.substr(0, kHeaderSize);
  bare[20] ^= 1;  // another salt, nothing behind it
  const std::string v1_empty = Seal("", "correct horse", 1000, ContainerVersion::kV1);
  struct Case {
    std::string name;
    std::string container;
  } cases[] = {
      {"another nonce", with_header(other_nonce)},
      {"another header of the same passphrase",
       with_header(Seal("x", "correct horse").substr(0, kHeaderSize))},
      {"version 1 named", "MORVEK_ENC_V1" + sealed.substr(kMagicSize)},
      {"a bare header", empty.substr(0, kHeaderSize)},
      {"a bare header with another salt", bare},
      {"a version 1 bare header", v1_empty},
      {"a byte appended", sealed + "x"},
      {"a chunk appended", sealed + sealed.substr(kHeaderSize, kSealedFull)},
      {"the last chunk dropped and a full one repeated",
       sealed.substr(0, kHeaderSize + 2 * kSealedFull) + sealed.substr(kHeaderSize, kSealedFull)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Open(c.container, "correct horse");
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), HasSubstr("decrypt: "));
  }
}

TEST(ContainerTest, NonceIsABigEndianCounter) {
  Nonce n{};
  n[10] = 0x01;
  n[11] = 0xFF;
  IncrementNonce(n);
  // 0x01FF plus one is 0x0200: the carry moves into the byte before.
  EXPECT_EQ(n[10], 0x02);
  EXPECT_EQ(n[11], 0x00);
  Nonce top;
  top.fill(0xFF);
  // Past its highest value the counter wraps to zero, with the last carry dropped.
  IncrementNonce(top);
  EXPECT_TRUE(std::all_of(top.begin(), top.end(), [](unsigned char b) { return b == 0; }));
}

TEST(ContainerTest, TamperingIsRefused) {
  const std::string plain = Plain(3 * 4096 + 100);
  const std::string sealed = Seal(plain, "correct horse");
  const size_t c0 = kHeaderSize;
  const size_t full = kSealedFull;
  std::string flipped = sealed;
  // Offset 41 + 4112 + 5 = 4158 lies in the second chunk; the first stays intact.
  flipped[c0 + full + 5] ^= 1;
  std::string swapped = sealed;
  // Both chunks hold the same plain text, so the decrypted content could not show the swap; the
  // refusal has to come from their position.
  std::swap_ranges(swapped.begin() + c0, swapped.begin() + c0 + full, swapped.begin() + c0 + full);
  struct Case {
    std::string name;
    std::string container;
    std::string passphrase;
  } cases[] = {
      {"wrong passphrase", sealed, "wrong horse"},
      {"changed byte", flipped, "correct horse"},
      {"swapped chunks", swapped, "correct horse"},
      {"cut inside a chunk", sealed.substr(0, c0 + full + 100), "correct horse"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Open(c.container, c.passphrase);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), HasSubstr("decrypt: "));
  }
}

TEST(ContainerTest, HeaderErrors) {
  // These 18 bytes start with a valid magic but are too few for a header. The 64 bytes below are
  // enough for one, so there the magic decides.
  auto short_header = Open("MORVEK_ENC_V1short", "p");
  ASSERT_FALSE(short_header);
  EXPECT_THAT(short_header.error().message(), HasSubstr("read header: "));
  auto no_magic = Open(std::string(64, 'x'), "p");
  ASSERT_FALSE(no_magic);
  EXPECT_EQ(no_magic.error().message(), "invalid backup format (not encrypted or wrong version)");
}

TEST(ContainerTest, KeyDependsOnPassphraseAndSalt) {
  const std::string salt(16, 's');
  EXPECT_EQ(DeriveKey("pass", salt), DeriveKey("pass", salt));
  EXPECT_NE(DeriveKey("pass", salt), DeriveKey("pass2", salt));
  EXPECT_NE(DeriveKey("pass", salt), DeriveKey("pass", std::string(16, 't')));
  EXPECT_EQ(kKeyLabel.size(), 24u);
}

}  // namespace
}  // namespace vt::backup
