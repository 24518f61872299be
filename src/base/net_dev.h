// The one reader of the kernel's interface counters text (/proc/net/dev): its interface lines
// with the fields the callers choose from. A pure function of the text it is given.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vt::base {

struct NetDevLine {
  std::string name;
  size_t fields = 0;  // the white-space separated fields after the colon
  uint64_t rx_bytes = 0, tx_bytes = 0;
};

// Every line, white space trimmed, that has a ":" and does not begin with "Inter-" or "face"
// (the two heading lines), in file order: the name before the first ":" trimmed, the number of
// fields after it, and the received and transmitted bytes (fields 1 and 9; 0 when a field is
// missing or is no unsigned decimal number).
std::vector<NetDevLine> ParseNetDevLines(std::string_view text);

}  // namespace vt::base
