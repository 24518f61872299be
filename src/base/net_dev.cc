/*
 * Consumes the text from the front, one line at a time, and lets a damaged counter cost only its
 * own value, not its line.
 */
#include "base/net_dev.h"

#include <charconv>

#include "base/strings.h"

namespace vt::base {
namespace {

uint64_t FieldValue(const std::vector<std::string_view>& f, size_t i) {
  if (i >= f.size()) return 0;
  uint64_t v = 0;
  const std::string_view s = f[i];
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The end check turns "12x" into 0 rather than 12; a number too large for 64 bits also gives 0.
  return ec == std::errc() && p == s.data() + s.size() ? v : 0;
}

}  // namespace

std::vector<NetDevLine> ParseNetDevLines(std::string_view text) {
  std::vector<NetDevLine> out;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    const std::string_view line = TrimSpace(text.substr(0, nl));
    // For a last line without a newline, nl + 1 would wrap to 0 and the loop would never end.
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || StartsWith(line, "Inter-") || StartsWith(line, "face")) {
      continue;
    }
    const std::vector<std::string_view> f = Fields(line.substr(colon + 1));
    out.push_back({.name = std::string(TrimSpace(line.substr(0, colon))),
                   .fields = f.size(),
                   .rx_bytes = FieldValue(f, 0),
                   .tx_bytes = FieldValue(f, 8)});
  }
  return out;
}

}  // namespace vt::base
