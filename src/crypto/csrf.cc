/*
 * Draws kIDBytes random bytes and returns them as hex, naming the step on failure.
 */
#include "crypto/csrf.h"

#include "base/strings.h"
#include "crypto/id.h"

namespace vt::crypto {

base::Result<std::string> GenerateCSRFToken() {
  auto bytes = RandomBytes(kIDBytes);
  if (!bytes) return base::Wrap(bytes.error(), "generate csrf token");
  return base::HexEncode(*bytes);
}

}  // namespace vt::crypto
