/*
 * Turns the bind setting into a host for a listener. ResolveBindHost tries the simple readings
 * first: empty text, a literal or localhost, then a name that is no interface. Only a real
 * interface leads to the system's address list, where UsableAddress filters the entries.
 * JoinHostPort forms the listen address.
 */
#include "config/bind_host.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <cerrno>

#include "base/strings.h"

namespace vt::config {
namespace {

bool IsIPLiteral(const std::string& s) {
  unsigned char buf[sizeof(struct in6_addr)];
  return ::inet_pton(AF_INET, s.c_str(), buf) == 1 || ::inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

// The usual text form of a usable interface address, or the empty text.
std::string UsableAddress(const struct sockaddr* sa) {
  char text[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const struct sockaddr_in*>(sa);
    if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) return "";
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    return text;
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const struct sockaddr_in6*>(sa);
    if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr) || IN6_IS_ADDR_LINKLOCAL(&in6->sin6_addr)) {
      return "";
    }
    ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    return text;
  }
  return "";
}

}  // namespace

base::Result<std::string> ResolveBindHost(std::string_view bind_interface) {
  const std::string name(base::TrimSpace(bind_interface));
  if (name.empty()) return std::string("0.0.0.0");
  if (name == "localhost" || IsIPLiteral(name)) return name;
  if (::if_nametoindex(name.c_str()) == 0) return name;

  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    return base::Wrap(base::OSError("getifaddrs", "", errno), "resolve interface " + name);
  }
  std::string found;
  // An interface has one entry per address. Entries of other families give the empty text, so the
  // search goes on to the first usable one.
  for (const struct ifaddrs* it = list; it != nullptr && found.empty(); it = it->ifa_next) {
    if (it->ifa_addr == nullptr || it->ifa_name == nullptr || name != it->ifa_name) continue;
    found = UsableAddress(it->ifa_addr);
  }
  ::freeifaddrs(list);
  if (found.empty()) {
    return base::FailedPrecondition(fmt::format("interface {} has no configured address", name));
  }
  return found;
}

std::string JoinHostPort(std::string_view host, int64_t port) {
  if (host.find(':') != std::string_view::npos && !base::StartsWith(host, "[")) {
    return fmt::format("[{}]:{}", host, port);
  }
  return fmt::format("{}:{}", host, port);
}

}  // namespace vt::config
