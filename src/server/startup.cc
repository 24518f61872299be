// Privileged-port warning and first-boot banner.

#include "server/startup.h"

#include <fmt/format.h>
#include <unistd.h>

#include "base/files.h"
#include "base/log.h"
#include "base/strings.h"
#include "config/bind_host.h"

namespace vt::server {

namespace {
constexpr std::string_view kRule = "=============================================";
constexpr int kCapNetBindService = 10;
}  // namespace

// The configured port comes first: 80 gives 80, 587, 993, 21, while 8080 leaves just the three
// fixed ones.
std::vector<int64_t> PrivilegedPorts(const config::Config& cfg) {
  std::vector<int64_t> ports;
  if (cfg.port >= 1 && cfg.port <= 1023) ports.push_back(cfg.port);
  for (int64_t p : {587, 993, 21}) {
    if (p < 1024) ports.push_back(p);
  }
  return ports;
}

// The first line starting with "CapEff:" decides: a malformed value there returns false without
// looking at later lines.
bool CapEffHasBit(std::string_view proc_status, int n) {
  for (const auto& line : base::Split(proc_status, '\n')) {
    if (!base::StartsWith(line, "CapEff:")) continue;
    std::string_view value = base::TrimSpace(std::string_view(line).substr(7));
    value = value.substr(0, value.find_first_of(" \t"));
    // Shifting a 64-bit value by a negative count or by 64 and more is undefined, so `n` is
    // bounded before the shift below.
    if (value.empty() || n < 0 || n >= 64) return false;
    uint64_t bits = 0;
    for (char c : value) {
      int d;
      if (c >= '0' && c <= '9') {
        d = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        d = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        d = c - 'A' + 10;
      } else {
        return false;
      }
      // The top four bits must be clear before the next digit shifts them out. Leading zeros do
      // not count towards the limit.
      if (bits >> 60 != 0) return false;  // more than 64 bits
      // Each hex digit adds four bits: "400" goes 0x4, 0x40, 0x400, which is bit 10 alone.
      bits = bits << 4 | static_cast<uint64_t>(d);
    }
    return (bits >> n & 1) != 0;
  }
  return false;
}

bool HasEffectiveCapability(int n) {
  auto status = base::ReadFile("/proc/self/status");
  // A failed read is caught before the dereference and yields false.
  return status && CapEffHasBit(*status, n);
}

void CheckPrivilegedPorts(const config::Config& cfg) {
  const std::vector<int64_t> ports = PrivilegedPorts(cfg);
  // The tests run from cheapest to dearest, so a root process does not read /proc. Where that file
  // can't be read, a non-root process gets the warning.
  if (ports.empty() || geteuid() == 0 || HasEffectiveCapability(kCapNetBindService)) return;
  base::Logf("[startup] WARNING: configured ports [{}] are below 1024 (privileged ports)",
             fmt::join(ports, " "));
  base::Logf("[startup] Binding to privileged ports requires root/administrator privileges");
  base::Logf(
      "[startup] If the server fails to start, reconfigure ports >= 1024 or run as root/admin");
}

std::string FirstBootBanner(const FirstBootInfo& info) {
  std::string out;
  auto line = [&out](std::string_view text) {
    out += text;
    out += '\n';
  };
  line("");
  line(kRule);
  line("  MORVEK Vantrell \u2014 First Boot Complete");
  line(kRule);
  line(fmt::format("  Access URL:     {}://{}", info.https ? "https" : "http",
                   config::JoinHostPort(info.bind_host, info.port)));
  // This case must be tested first: with no account created, `password_file` says nothing useful.
  // After it, a non-empty path means a generated password, an empty one a supplied password.
  if (!info.admin_created) {
    line(fmt::format("  No administrator was created: the user name '{}' is taken",
                     info.admin_username));
  } else if (!info.password_file.empty()) {
    line(fmt::format("  Admin Username: {}", info.admin_username));
    line(fmt::format("  Admin Password: in {} (readable by this user only)", info.password_file));
    line(
        "  \u26a0\ufe0f  Keep the password safe and delete that file \u2014 it is shown nowhere "
        "else!");
  } else {
    line("  Log in with the admin credentials you provided");
    line("  via MORVEK_VANTRELL_ADMIN_USER and");
    line("  MORVEK_VANTRELL_ADMIN_PASS environment variables");
  }
  line(kRule);
  line("");
  return out;
}

}  // namespace vt::server
