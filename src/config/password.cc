// GeneratePassword, declared in config/config.h.
// The first administrator's generated password.

#include <sys/random.h>

#include <cerrno>

#include "config/config.h"

namespace vt::config {
namespace {

base::Status ReadSystemRandom(unsigned char* buf, size_t len) {
  size_t off = 0;
  while (off < len) {
    const ssize_t n = ::getrandom(buf + off, len - off, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::OSError("getrandom", "", errno);
    }
    off += static_cast<size_t>(n);
  }
  return base::Ok();
}

bool HasEveryClass(std::string_view pw) {
  bool upper = false, lower = false, digit = false, special = false;
  for (char c : pw) {
    if (c >= 'A' && c <= 'Z') {
      upper = true;
    } else if (c >= 'a' && c <= 'z') {
      lower = true;
    } else if (c >= '0' && c <= '9') {
      digit = true;
    } else {
      special = true;
    }
  }
  return upper && lower && digit && special;
}

}  // namespace

base::Result<std::string> GeneratePassword(const RandomSource& random) {
  constexpr size_t kLength = 16;
  constexpr unsigned kLimit = 256 - 256 % kPasswordAlphabet.size();  // 176: keeps draws uniform.
  // A draw misses a class with a probability of about 0.15, so this bound is only reached by a
  // source that is not random at all.
  constexpr int kMaxDraws = 1000;
  const RandomSource& source = random ? random : RandomSource(ReadSystemRandom);
  unsigned char buf[64];
  size_t pos = sizeof buf;
  for (int draw = 0; draw < kMaxDraws; ++draw) {
    // Drawn into a fixed array and made a string of its known length at the end, which lets
    // GCC 12 see that the string's copies stay within their buffers (built up a character at a
    // time, it warns about the small-string copy of a string it cannot size).
    char pw[kLength];
    size_t n = 0;
    while (n < kLength) {
      if (pos == sizeof buf) {
        if (auto st = source(buf, sizeof buf); !st) return base::Wrap(st.error(), "read random");
        pos = 0;
      }
      const unsigned b = buf[pos++];
      if (b >= kLimit) continue;
      pw[n++] = kPasswordAlphabet[b % kPasswordAlphabet.size()];
    }
    if (HasEveryClass(std::string_view(pw, kLength))) return std::string(pw, kLength);
  }
  return base::Internal("random source never gave a password with every character class");
}

}  // namespace vt::config
