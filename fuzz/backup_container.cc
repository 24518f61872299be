// The encrypted backup container. An input whose first byte is odd is read as a container
// (with the passphrase "fuzz"); otherwise the rest of the input is sealed, opened again (it must
// come back whole), and then opened changed at one byte, cut short at one place and cut after
// every whole chunk, all of which must fail: the container hands out nothing that was altered,
// and never a part of its plain text as if it were the whole. The seeds hold several chunks
// (libFuzzer takes its longest input from them).
#include "backup/crypto.h"
#include "backup_streams.h"
#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vt;
  if (size == 0) return 0;
  const std::string_view rest = fuzz::Text(data + 1, size - 1);
  auto open = [](std::string_view container, std::string* plain) {
    fuzz::MemorySource src(container);
    auto reader = backup::DecryptReader::New(src, "fuzz");
    return reader && fuzz::ReadAll(**reader, plain);
  };
  if (data[0] & 1) {
    std::string plain;
    (void)open(rest, &plain);
    return 0;
  }
  fuzz::MemorySink sink;
  auto writer = backup::EncryptWriter::New(sink, "fuzz");
  if (!writer) fuzz::Fail("new encrypt writer", writer.error().message());
  // Written in pieces of varying size, as the archive writer hands them over.
  for (size_t at = 0; at < rest.size();) {
    const size_t n = std::min(rest.size() - at, size_t{1} + (at * 31 + data[0]) % 6000);
    if (!(*writer)->Write(rest.substr(at, n))) fuzz::Fail("encrypt write", "");
    at += n;
  }
  if (!(*writer)->Close()) fuzz::Fail("encrypt close", "");
  const std::string& sealed = sink.bytes();
  const size_t full = backup::kChunkSize + backup::kTagSize;
  if (sealed.size() != backup::kHeaderSize + (rest.size() / backup::kChunkSize) * full +
                           rest.size() % backup::kChunkSize + backup::kTagSize) {
    fuzz::Fail("a container has the wrong size", std::to_string(sealed.size()));
  }
  std::string plain;
  if (!open(sealed, &plain) || plain != rest)
    fuzz::Fail("a sealed container does not open to its input", "");
  const size_t at = (size * 2654435761u) % sealed.size();
  std::string changed = sealed;
  changed[at] ^= static_cast<char>(1u << (data[0] >> 5));
  plain.clear();
  if (open(changed, &plain)) fuzz::Fail("a changed container opens", std::to_string(at));
  plain.clear();
  if (open(std::string_view(sealed).substr(0, at), &plain)) {
    fuzz::Fail("a cut container opens", std::to_string(at));
  }
  for (size_t cut = backup::kHeaderSize; cut < sealed.size(); cut += full) {
    plain.clear();
    if (open(std::string_view(sealed).substr(0, cut), &plain)) {
      fuzz::Fail("a container cut after a whole chunk opens", std::to_string(cut));
    }
  }
  return 0;
}
