// The host the listeners bind to, resolved from the bind setting (an interface name, an IP
// address or "localhost"), and the host:port form of a listen address. Stateless: every call asks
// the operating system again. Thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vt::config {

// Empty gives "0.0.0.0"; an IP literal or "localhost" is returned as it is (trimmed); a name that
// is no interface is returned as a host name; an interface gives its first address that is
// neither loopback nor an IPv6 link-local address (unusable without a zone).
base::Result<std::string> ResolveBindHost(std::string_view bind_interface);

// "host:port", with an IPv6 host in square brackets ("[::1]:8080").
std::string JoinHostPort(std::string_view host, int64_t port);

}  // namespace vt::config
