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

}  // namespace vt::outbound
