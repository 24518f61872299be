/*
 * Builds a small archive in memory, damages copies of it in known ways and checks which error, if
 * any, reading each copy gives. ReadAll drains the entries through ReadArchive and returns them as
 * "name:size" strings, so one comparison proves both that the entry came through and that its
 * content was read to the end. The cases differ only in their bytes.
 */
#include "backup/archive.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "backup/memory_streams.h"
#include "testing/assert_ok.h"

namespace vt::backup {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A node-made archive holding one text entry of incompressible-looking bytes.
std::string Archive() {
  std::string content(100000, '\0');
  // The unsigned arithmetic makes the same bytes on every run; for i = 5 it gives 175 >> 3 = 21.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * i * 7) >> 3);
  StringSink sink;
  auto w = ArchiveWriter::Open(sink);
  EXPECT_OK(w);
  EXPECT_OK((*w)->AddText("database/database.sql", content, 0600));
  EXPECT_OK((*w)->Close());
  return sink.data;
}

// `data` as one gzip member.
std::string Gzip(std::string_view data) {
  z_stream z{};
  // Adding 16 to the window bits asks zlib for a gzip header and trailer instead of its own
  // wrapper.
  EXPECT_EQ(
      deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY),
      Z_OK);
  // deflateBound is the worst case for this input, so a single Z_FINISH call can reach the end of
  // the stream.
  std::string out(deflateBound(&z, data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Every entry's name and size; fails with the read's error.
base::Result<std::vector<std::string>> ReadAll(const std::string& bytes, size_t step) {
  StringSource in(bytes, step);
  std::vector<std::string> seen;
  auto st = ReadArchive(in, [&](const ArchiveEntry& e, EntryReader& r) -> base::Status {
    std::string buf(4096, '\0');
    int64_t total = 0;
    // Damage met while the content is read leaves the callback here as the error of r.Read, before
    // the entry is recorded.
    while (true) {
      VT_ASSIGN_OR_RETURN(size_t n, r.Read(buf.data(), buf.size()));
      if (n == 0) break;
      total += static_cast<int64_t>(n);
    }
    seen.push_back(e.name + ":" + std::to_string(total));
    return base::Ok();
  });
  if (!st) return st.error();
  return seen;
}

TEST(ReadArchiveTest, ProvesTheWholeGzipStreamBeforeItSucceeds) {
  const std::string good = Archive();
  std::string zeroed_trailer = good;
  // A gzip member ends in a 4-byte CRC32 and a 4-byte length. Both are wiped here, and the case
  // expects the checksum to be the one reported.
  std::fill(zeroed_trailer.end() - 8, zeroed_trailer.end(), '\0');
  std::string longer = good;
  // The fourth byte from the end is the low byte of the little-endian length. The CRC32 before it
  // stays right, so only the length check can fail.
  longer[longer.size() - 4] = static_cast<char>(longer[longer.size() - 4] + 1);
  struct Case {
    std::string name;
    std::string bytes;
    std::string want;  // the error's start; empty: read whole
  } cases[] = {
      {"whole", good, ""},
      {"a second member after the first", good + Gzip(""), ""},
      {"zeroed trailer", zeroed_trailer, "archive damaged: the checksum (CRC32)"},
      {"wrong length", longer, "archive damaged: the length recorded"},
      {"cut inside the trailer", good.substr(0, good.size() - 3),
       "archive damaged: the file ends before"},
      {"cut in the middle", good.substr(0, good.size() / 2),
       "archive damaged: the file ends before"},
      {"bytes after the stream", good + "junk", "archive damaged: unexpected data after"},
      {"no gzip stream", std::string(1000, 'x'), "not a valid gzip file: gzip: invalid header"},
  };
  // The cut by 3 bytes leaves 5 of the 8 trailer bytes, and the empty second member adds nothing
  // to the tar stream.
  for (const auto& c : cases) {
    // One byte per read too, so that a gzip header or trailer split across reads is read whole.
    for (size_t step : {size_t{1}, size_t{1} << 20}) {
      SCOPED_TRACE(c.name + " step " + std::to_string(step));
      auto got = ReadAll(c.bytes, step);
      if (c.want.empty()) {
        ASSERT_OK(got);
        EXPECT_THAT(*got, ::testing::ElementsAre("database/database.sql:100000"));
      } else {
        ASSERT_FALSE(got);
        EXPECT_THAT(got.error().message(), StartsWith(c.want));
        EXPECT_TRUE(got.error().Is(base::ErrorCode::kInvalidArgument));
      }
    }
  }
}

TEST(ReadArchiveTest, DamageUnderTheCallbackIsToldAsDamage) {
  std::string bytes = Archive();
  // A byte inside the compressed data of the entry, which the callback is reading.
  bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x55);
  // The XOR with 0x55 flips four bits, so the byte differs whatever it was.
  auto got = ReadAll(bytes, 1 << 20);
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message(), StartsWith("archive damaged: "));
  EXPECT_THAT(got.error().message(), HasSubstr("restore another backup"));
}

}  // namespace
}  // namespace vt::backup
