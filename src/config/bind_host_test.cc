/*
 * Checks how a bind setting becomes a host and how host and port are joined. The first test works
 * on any network as long as its made-up names match no interface. The next two read the machine's
 * real interfaces: one expects `lo` to hold loopback addresses only, the other takes its expected
 * value from getifaddrs and skips when there is none.
 */
#include "config/bind_host.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>

#include <string>

#include "testing/assert_ok.h"

namespace vt::config {
namespace {

TEST(ResolveBindHostTest, LiteralsNamesAndEmpty) {
  struct Case {
    const char* in;
    const char* want;
  };
  // "fe80::1" is link-local but comes back unchanged, as a literal is returned before any
  // interface address is looked at.
  for (const Case& tc :
       {Case{"", "0.0.0.0"}, Case{"   ", "0.0.0.0"}, Case{" 192.0.2.7 ", "192.0.2.7"},
        Case{"localhost", "localhost"}, Case{"::1", "::1"}, Case{"fe80::1", "fe80::1"},
        Case{"no-such-interface0", "no-such-interface0"},
        Case{"node.example.test", "node.example.test"}}) {
    SCOPED_TRACE(tc.in);
    auto host = ResolveBindHost(tc.in);
    ASSERT_OK(host);
    EXPECT_EQ(*host, tc.want);
  }
}

TEST(ResolveBindHostTest, LoopbackOnlyInterfaceHasNoAddress) {
  auto host = ResolveBindHost("lo");
  ASSERT_FALSE(host.has_value());
  EXPECT_EQ(host.error().message(), "interface lo has no configured address");
}

// On a machine with a non-loopback interface, its first usable address is chosen.
TEST(ResolveBindHostTest, InterfaceGivesFirstUsableAddress) {
  struct ifaddrs* list = nullptr;
  ASSERT_EQ(::getifaddrs(&list), 0);
  std::string name, want;
  for (auto* it = list; it != nullptr && want.empty(); it = it->ifa_next) {
    if (it->ifa_addr == nullptr || it->ifa_addr->sa_family != AF_INET) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(it->ifa_addr);
    if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
    char text[INET_ADDRSTRLEN];
    ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
    // Name and address come from the same entry, so the lookup below asks for an interface known
    // to have this address.
    name = it->ifa_name;
    want = text;
  }
  ::freeifaddrs(list);
  if (want.empty()) GTEST_SKIP() << "no interface with an IPv4 address";
  auto host = ResolveBindHost(name);
  ASSERT_OK(host);
  // The interface may list an IPv6 address first; then that one is chosen.
  EXPECT_TRUE(*host == want || host->find(':') != std::string::npos) << *host;
}

TEST(JoinHostPortTest, BracketsIPv6) {
  EXPECT_EQ(JoinHostPort("0.0.0.0", 8080), "0.0.0.0:8080");
  EXPECT_EQ(JoinHostPort("localhost", 80), "localhost:80");
  EXPECT_EQ(JoinHostPort("::1", 8080), "[::1]:8080");
  // Brackets already there are not doubled.
  EXPECT_EQ(JoinHostPort("[::1]", 8080), "[::1]:8080");
}

}  // namespace
}  // namespace vt::config
