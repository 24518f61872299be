/*
 * Turns socket addresses into "host:port" text and takes such text apart again. JoinHostPort
 * writes the form that SplitHostPort reads; FormatSockaddr builds on the first and HostOf on the
 * second, so the bracket rule must stay the same in both.
 */
#include "net/addr.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <charconv>
#include <cstring>

namespace vt::net {

std::string JoinHostPort(std::string_view host, int port) {
  std::string out;
  // Eight spare bytes hold two brackets, the colon and a five-digit port.
  out.reserve(host.size() + 8);
  if (host.find(':') != std::string_view::npos) {
    out += '[';
    out += host;
    out += ']';
  } else {
    out += host;
  }
  out += ':';
  out += std::to_string(port);
  return out;
}

base::Result<HostPort> SplitHostPort(std::string_view address) {
  auto fail = [&](std::string_view why) {
    return base::InvalidArgument("address " + std::string(address) + ": " + std::string(why));
  };
  // The last colon ends the host, so "::1:80" leaves "::1", which is refused below for lacking
  // brackets.
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view host = address.substr(0, colon);
  std::string_view port = address.substr(colon + 1);
  if (!host.empty() && host.front() == '[') {
    // A lone "[" also fails here, so size() - 2 below cannot wrap around.
    if (host.back() != ']') return fail("missing ']' in address");
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return fail("too many colons in address");
  }
  if (host.find_first_of("[]") != std::string_view::npos) return fail("unexpected bracket");
  int value = -1;
  auto [ptr, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // from_chars stops at the first non-digit, so "80x" is caught by ptr, while "-1" parses and
  // falls to the range check.
  if (port.empty() || ec != std::errc() || ptr != port.data() + port.size() || value < 0 ||
      value > 65535) {
    return fail("invalid port");
  }
  return HostPort{std::string(host), value};
}

std::string FormatSockaddr(const struct sockaddr* sa) {
  char buf[INET6_ADDRSTRLEN];
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    ::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    return JoinHostPort(buf, ntohs(in->sin_port));
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      in_addr v4;
      // The IPv4 address is the last 4 of the 16 bytes, already in network order.
      std::memcpy(&v4, in6->sin6_addr.s6_addr + 12, sizeof v4);
      ::inet_ntop(AF_INET, &v4, buf, sizeof buf);
    } else {
      ::inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
    }
    return JoinHostPort(buf, ntohs(in6->sin6_port));
  }
  return "";
}

std::string HostOf(std::string_view address) {
  auto hp = SplitHostPort(address);
  // Any split failure lands here, so a bare "::1" comes back whole, and so does "a:70000", port
  // included.
  if (!hp) return std::string(address);
  return std::move(hp->host);
}

}  // namespace vt::net
