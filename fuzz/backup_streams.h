// In-memory byte streams for the backup targets. For the fuzz targets only.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

#include "backup/stream.h"

namespace vt::fuzz {

class MemorySource final : public backup::Source {
 public:
  explicit MemorySource(std::string_view bytes) : bytes_(bytes) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    // Short reads of varying size, as a pipe or a file at its end gives them.
    n = std::min({n, bytes_.size(), size_t{1} + (bytes_.size() * 7919) % 5000});
    std::memcpy(buf, bytes_.data(), n);
    bytes_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view bytes_;
};

class MemorySink final : public backup::Sink {
 public:
  base::Status Write(std::string_view bytes) override {
    bytes_.append(bytes);
    return base::Ok();
  }
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

// Everything `src` gives until its end or its first error (then false).
inline bool ReadAll(backup::Source& src, std::string* out) {
  char buf[8192];
  for (;;) {
    auto n = src.Read(buf, sizeof buf);
    if (!n) return false;
    if (*n == 0) return true;
    out->append(buf, *n);
  }
}

}  // namespace vt::fuzz
