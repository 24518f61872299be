// The hosts that take mail for a domain, found through the system resolver (libresolv, reading
// /etc/resolv.conf): the MX targets by preference; when the domain has no MX records (NODATA)
// its own first address (IPv4 first, then IPv6). A lookup failure is never answered with
// addresses. Thread-safe: each call uses a resolver state of its own.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace vt::outbound {

// Errors: "no MX records for <domain>" when only a null MX (".") is published (code
// FailedPrecondition: the domain takes no mail) or when neither MX nor address records exist;
// "lookup <domain>: <cause>" when the resolver fails (Unavailable).
base::Result<std::vector<std::string>> LookupNetMX(std::string_view domain);

// The steps of a lookup that read the resolver's answer, for LookupNetMX and its tests.
struct MXRecord {
  int preference;
  std::string host;  // as dn_expand writes it: no trailing dot, special characters escaped
};
// The MX records of a DNS answer, in answer order (records of other types skipped); false when
// the answer does not parse.
bool ParseMXAnswer(const std::string& answer, std::vector<MXRecord>* out);
// The addresses of the answer's records of `type` (ns_t_a or ns_t_aaaa) as text, in answer
// order; those with data of the wrong length are skipped, and a record that does not parse ends
// the list.
std::vector<std::string> AnswerAddresses(const std::string& answer, int type);

}  // namespace vt::outbound
