// Password rules of the session service that every place setting a password must share: bcrypt
// uses only the first 72 bytes, so a longer password is refused when it is set, never silently
// cut. Stateless and thread-safe.
#pragma once

#include <string_view>

#include "base/result.h"

namespace vt::auth {

// The message of the refusal, shared by every caller that sets a password.
inline constexpr std::string_view kPasswordTooLong = "bcrypt: password length exceeds 72 bytes";

// Ok for at most 72 bytes; otherwise an InvalidArgument error with kPasswordTooLong.
base::Status CheckPasswordLength(std::string_view password);

}  // namespace vt::auth
