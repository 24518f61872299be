// Output filter for cron job output returned by the API: lines that look like secret
// assignments are redacted and long output is truncated. Stateless and thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace vt::text {

// Replaces each line holding "=" and a secret word (PASSWORD, SECRET, TOKEN, ... in any case)
// by "[redacted]"; the rest is kept as it is.
std::string RedactSecretLines(std::string_view output);
// RedactSecretLines, then output past 4096 bytes is cut there and "\n... [output truncated]"
// added.
std::string SanitizeCronOutput(std::string_view output);

}  // namespace vt::text
