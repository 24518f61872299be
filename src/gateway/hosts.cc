// NormalizeCertificateHosts and ParseIPAddress, declared in gateway/cert_manager.h.
// Host list normalisation and IP address parsing for certificate subject alternative names.
#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "base/strings.h"
#include "gateway/cert_manager.h"

namespace vt::gateway {
namespace {

constexpr unsigned char kV4MappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// Strips runs of either bracket from both ends without pairing them: "[::1]" becomes "::1".
std::string_view TrimBrackets(std::string_view s) {
  while (!s.empty() && (s.front() == '[' || s.front() == ']')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '[' || s.back() == ']')) s.remove_suffix(1);
  return s;
}

}  // namespace

bool IPAddress::IsV4() const { return std::memcmp(bytes, kV4MappedPrefix, 12) == 0; }

bool operator==(const IPAddress& a, const IPAddress& b) {
  return std::memcmp(a.bytes, b.bytes, sizeof a.bytes) == 0;
}

// `out` may be null when only the verdict matters, and is written only on success.
bool ParseIPAddress(std::string_view text, IPAddress* out) {
  if (text.empty() || text.size() > 64) return false;
  IPAddress ip;
  std::string s(text);
  // A colon selects IPv6, since dotted IPv4 text has none.
  if (s.find(':') == std::string::npos) {
    if (s.find('%') != std::string::npos) return false;  // Zones belong to IPv6 only.
    unsigned char v4[4];
    if (inet_pton(AF_INET, s.c_str(), v4) != 1) return false;
    std::memcpy(ip.bytes, kV4MappedPrefix, 12);
    std::memcpy(ip.bytes + 12, v4, 4);
  } else {
    const size_t pct = s.find('%');
    if (pct != std::string::npos) {
      if (pct + 1 == s.size()) return false;  // An empty zone is no zone.
      // inet_pton takes no zone, so it is cut off and lost: "fe80::1%eth0" is stored as fe80::1.
      s.resize(pct);
    }
    if (inet_pton(AF_INET6, s.c_str(), ip.bytes) != 1) return false;
  }
  if (out != nullptr) *out = ip;
  return true;
}

// One bad entry fails the whole list, while blank ones are skipped. {"[::1]", "b.example",
// "B.example", ""} gives "::1" and "b.example".
base::Result<std::vector<std::string>> NormalizeCertificateHosts(
    const std::vector<std::string>& hosts) {
  std::vector<std::string> kept;
  std::set<std::string> seen;
  for (const std::string& raw : hosts) {
    const std::string host(base::TrimSpace(TrimBrackets(raw)));
    if (host.empty()) continue;
    if (base::Contains(host, "://") || base::Contains(host, "/") || base::Contains(host, "\\")) {
      return base::InvalidArgument("management certificate host " + base::Quote(host) +
                                   " must be a DNS name or IP address");
    }
    // A colon is allowed only inside an IPv6 address: "::1" passes, "node:8443" is refused.
    if (base::Contains(host, ":") && !ParseIPAddress(host, nullptr)) {
      return base::InvalidArgument("management certificate host " + base::Quote(host) +
                                   " must not include a port");
    }
    // Duplicates are found without regard to case, and the first spelling is kept.
    if (!seen.insert(base::AsciiLower(host)).second) continue;
    kept.push_back(host);
  }
  std::sort(kept.begin(), kept.end());
  if (kept.empty()) {
    return base::InvalidArgument("at least one management certificate host is required");
  }
  return kept;
}

}  // namespace vt::gateway
