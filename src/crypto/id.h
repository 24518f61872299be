// Random identifiers and token digests. Identifiers (record ids, request ids, session and CSRF
// tokens) are 32 bytes from OpenSSL's secure random source written as 64 lower-case hex
// digits; tokens are stored only as SHA-256 digests in the same form. Thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace vt::crypto {

inline constexpr size_t kIDBytes = 32;

// 64 lower-case hex digits; "generate id: <cause>" when the random source fails.
base::Result<std::string> GenerateID();

// `n` bytes from the secure random source; an Unavailable error when it fails.
base::Result<std::string> RandomBytes(size_t n);

// SHA-256 over the bytes of `data`, as 64 lower-case hex digits.
std::string Sha256Hex(std::string_view data);

}  // namespace vt::crypto
