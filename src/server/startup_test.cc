/*
 * Checks the start-up helpers through their return values alone, without binding ports or reading
 * the real process status. Port lists and capability texts run through tables of cases, with a
 * trace naming the failing one. The banner is built once for a generated password and once for a
 * supplied one, and compared by fragments.
 */
#include "server/startup.h"

#include <gtest/gtest.h>

#include "base/strings.h"

namespace vt::server {
namespace {

// 1023 and 1024 stand on either side of the limit. The vectors are compared whole, so order counts
// too.
TEST(StartupTest, PrivilegedPorts) {
  struct Case {
    int64_t port;
    std::vector<int64_t> want;
  } cases[] = {
      {80, {80, 587, 993, 21}},
      {1023, {1023, 587, 993, 21}},
      {1024, {587, 993, 21}},
      {8080, {587, 993, 21}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    config::Config cfg;
    cfg.port = c.port;
    EXPECT_EQ(PrivilegedPorts(cfg), c.want);
  }
}

TEST(StartupTest, CapEffBits) {
  // 0x400 is 1 << 10, so bit 10 is set and its neighbour 11 is not. The text also has other Cap
  // lines around the wanted one.
  const std::string with_bind =
      "Name:\tvantrell\nCapInh:\t0000000000000000\n"
      "CapEff:\t0000000000000400\nCapBnd:\t000001ffffffffff\n";
  // 0x1ffffffffff sets bits 0 to 40. Asked for bit 64, the same text must give false through the
  // range check.
  const std::string root = "CapEff:\t000001ffffffffff\n";
  const std::string none = "CapEff:\t0000000000000000\n";
  struct Case {
    std::string text;
    int bit;
    bool want;
  } cases[] = {
      {with_bind, 10, true},
      {with_bind, 11, false},
      {root, 10, true},
      {none, 10, false},
      {"CapPrm:\t0000000000000400\n", 10, false},
      {"CapEff:\n", 10, false},
      {"CapEff:\tzz\n", 10, false},
      {root, 64, false},
      {"", 10, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text + " bit " + std::to_string(c.bit));
    EXPECT_EQ(CapEffHasBit(c.text, c.bit), c.want);
  }
}

TEST(StartupTest, BannerNeverHoldsThePassword) {
  // `admin_created` keeps its default of true, so the password file selects the banner's middle
  // branch.
  FirstBootInfo generated{.https = false,
                          .bind_host = "127.0.0.1",
                          .port = 8080,
                          .admin_username = "admin",
                          .password_file = "/srv/node/data/initial-admin-password"};
  const std::string a = FirstBootBanner(generated);
  EXPECT_TRUE(base::StartsWith(a,
                               "\n=============================================\n"
                               "  MORVEK Vantrell \u2014 First Boot Complete\n"));
  EXPECT_TRUE(base::Contains(a, "  Access URL:     http://127.0.0.1:8080\n"));
  EXPECT_TRUE(base::Contains(a, "  Admin Username: admin\n"));
  EXPECT_TRUE(base::Contains(a, "/srv/node/data/initial-admin-password"));
  EXPECT_TRUE(base::EndsWith(a, "=============================================\n\n"));

  // `password_file` stays empty, which selects the supplied-credentials text. The IPv6 host must
  // come out in brackets, or its colons would run into the port.
  FirstBootInfo supplied{.https = true, .bind_host = "::1", .port = 8443, .admin_username = "root"};
  const std::string b = FirstBootBanner(supplied);
  EXPECT_TRUE(base::Contains(b, "  Access URL:     https://[::1]:8443\n"));
  EXPECT_TRUE(base::Contains(b,
                             "  Log in with the admin credentials you provided\n"
                             "  via MORVEK_VANTRELL_ADMIN_USER and\n"
                             "  MORVEK_VANTRELL_ADMIN_PASS environment variables\n"));
  EXPECT_FALSE(base::Contains(b, "Admin Password"));
}

}  // namespace
}  // namespace vt::server
