// Reading the header of a raw message (RFC 5322): its lines, and the addresses named by one
// header field. Only what the submission service and the delivery reports need; no decoding of
// encoded words. Stateless; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vt::smtp {

// The header lines of a raw message (up to its first empty line), without their line ends.
std::vector<std::string_view> HeaderLines(std::string_view raw);

// The addresses ("local@domain", as written) of every header field named `name` (any
// case), folded lines joined: the text in angle brackets, or a bare address; display names,
// quoted strings, comments and group names are skipped.
std::vector<std::string> HeaderAddresses(std::string_view raw, std::string_view name);

}  // namespace vt::smtp
