#include "backup/crypto.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "testing/assert_ok.h"

namespace vt::backup {
namespace {

using ::testing::HasSubstr;

class StringSink final : public Sink {
 public:
  base::Status Write(std::string_view b) override {
    data.append(b);
    return base::Ok();
  }
  std::string data;
};

class StringSource final : public Source {
 public:
  explicit StringSource(std::string d, size_t step = 1 << 20) : data_(std::move(d)), step_(step) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    const size_t k = std::min({n, step_, data_.size() - pos_});
    std::copy(data_.data() + pos_, data_.data() + pos_ + k, buf);
    pos_ += k;
    return k;
  }

 private:
  std::string data_;
  size_t step_;
  size_t pos_ = 0;
};

std::string Plain(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + 7) & 0xff);
  return s;
}

std::string Seal(std::string_view plain, std::string_view passphrase, size_t write_step = 1000) {
  StringSink sink;
  auto w = EncryptWriter::New(sink, passphrase);
  EXPECT_OK(w);
  for (size_t i = 0; i < plain.size(); i += write_step) {
    EXPECT_TRUE((*w)->Write(plain.substr(i, write_step)));
  }
  EXPECT_TRUE((*w)->Close());
  return sink.data;
}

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
  struct Case {
    size_t plain;
    size_t container;
  } cases[] = {{0, 41}, {1, 41 + 17}, {4096, 41 + 4112}, {5000, 5073}, {8192, 8265}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plain);
    const std::string plain = Plain(c.plain);
    const std::string sealed = Seal(plain, "correct horse");
    EXPECT_EQ(sealed.size(), c.container);
    EXPECT_EQ(sealed.substr(0, 13), "MORVEK_ENC_V1");
    auto back = Open(sealed, "correct horse");
    ASSERT_OK(back);
    EXPECT_EQ(*back, plain);
  }
  // Every container draws its own salt and nonce.
  EXPECT_NE(Seal("x", "p").substr(13, 28), Seal("x", "p").substr(13, 28));
}

TEST(ContainerTest, NonceIsABigEndianCounter) {
  Nonce n{};
  n[10] = 0x01;
  n[11] = 0xFF;
  IncrementNonce(n);
  EXPECT_EQ(n[10], 0x02);
  EXPECT_EQ(n[11], 0x00);
  Nonce top;
  top.fill(0xFF);
  IncrementNonce(top);
  EXPECT_TRUE(std::all_of(top.begin(), top.end(), [](unsigned char b) { return b == 0; }));
}

TEST(ContainerTest, TamperingIsRefused) {
  const std::string plain = Plain(3 * 4096 + 100);
  const std::string sealed = Seal(plain, "correct horse");
  const size_t c0 = kHeaderSize;
  const size_t full = kChunkSize + kTagSize;
  std::string flipped = sealed;
  flipped[c0 + full + 5] ^= 1;
  std::string swapped = sealed;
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
  // Cut exactly after a full chunk: a shorter plain text, no error (the gzip layer notices).
  auto cut = Open(sealed.substr(0, c0 + 2 * full), "correct horse");
  ASSERT_OK(cut);
  EXPECT_EQ(*cut, plain.substr(0, 2 * kChunkSize));
}

TEST(ContainerTest, HeaderErrors) {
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
