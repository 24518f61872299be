// CSRF tokens: the same 64-hex-digit random text as record identifiers, drawn when a session
// is created and stored only as a digest. Thread-safe.
#pragma once

#include <string>

#include "base/result.h"

namespace vt::crypto {

// "generate csrf token: <cause>" when the random source fails.
base::Result<std::string> GenerateCSRFToken();

}  // namespace vt::crypto
