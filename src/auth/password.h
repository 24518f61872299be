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

// Spends the time of one bcrypt comparison at the hashing cost, against a hash whose password
// nobody knows. Every login check runs it when no account has the name, so that an unknown name
// takes as long as a wrong password and the answer's timing does not tell which names exist.
void SpendDummyComparison(std::string_view password);

}  // namespace vt::auth
