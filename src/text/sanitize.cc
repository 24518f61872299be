/*
 * Filters output first by line, then by size. Redaction comes before the cut so that each line is
 * judged whole, with its keyword still present.
 */
#include "text/sanitize.h"

#include "base/strings.h"
#include "text/unicode.h"

namespace vt::text {
namespace {

constexpr size_t kMaxCronOutput = 4096;
constexpr std::string_view kSecretWords[] = {
    "PASSWORD",   "SECRET",     "PRIVATE_KEY", "API_KEY",    "TOKEN",
    "CREDENTIAL", "ACCESS_KEY", "PRIVATEKEY",  "AUTH_TOKEN",
};

// The "=" and the word may stand anywhere and in either order. The upper-case copy serves the
// search alone; a line that passes is output unchanged.
bool LooksSecret(std::string_view line) {
  const std::string upper = ToUpperText(line);
  if (!base::Contains(upper, "=")) return false;
  for (std::string_view w : kSecretWords) {
    if (base::Contains(upper, w)) return true;
  }
  return false;
}

}  // namespace

std::string RedactSecretLines(std::string_view output) {
  std::string out;
  out.reserve(output.size());
  size_t start = 0;
  // Text after the last newline counts as a line even when empty, so a final newline survives.
  for (;;) {
    const size_t nl = output.find('\n', start);
    const std::string_view line =
        output.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    out += LooksSecret(line) ? std::string_view("[redacted]") : line;
    if (nl == std::string_view::npos) break;
    out += '\n';
    start = nl + 1;
  }
  return out;
}

std::string SanitizeCronOutput(std::string_view output) {
  std::string out = RedactSecretLines(output);
  // Exactly 4096 bytes pass uncut; the notice is added on top of the limit.
  if (out.size() > kMaxCronOutput) {
    out.resize(kMaxCronOutput);
    out += "\n... [output truncated]";
  }
  return out;
}

}  // namespace vt::text
