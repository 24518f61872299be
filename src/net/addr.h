// Socket address texts. An address is written "ip:port", IPv6 in brackets ("[::1]:8080"), and an
// IPv4-mapped IPv6 address as the plain IPv4 address it maps. Stateless and thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

struct sockaddr;

namespace vt::net {

struct HostPort {
  std::string host;  // without brackets; empty for "every interface"
  int port = 0;
};

// "host:port" with brackets around hosts that hold a colon.
std::string JoinHostPort(std::string_view host, int port);

// Splits "host:port", "[v6]:port" or ":port". The port must be a number from 0 to 65535.
base::Result<HostPort> SplitHostPort(std::string_view address);

// The address text of an IPv4 or IPv6 socket address; "" for other families.
std::string FormatSockaddr(const struct sockaddr* sa);

// The host part of "ip:port" / "[v6]:port"; the whole text when it has no port.
std::string HostOf(std::string_view address);

}  // namespace vt::net
