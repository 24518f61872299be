/*
 * Turns kIDBytes random bytes into a hex token; a failed random source returns an error.
 */
#include "shared/csrf.h"

#include "base/strings.h"
#include "shared/id.h"

namespace vt::shared {

base::Result<std::string> GenerateCSRFToken() {
  auto bytes = RandomBytes(kIDBytes);
  if (!bytes) return base::Wrap(bytes.error(), "generate csrf token");
  return base::HexEncode(*bytes);
}

}  // namespace vt::shared
