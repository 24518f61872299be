// Start-up helpers of the node's entry point: the privileged-port warning and the first-boot
// banner. Plain functions without state, called once on the start-up thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"

namespace vt::server {

// The ports below 1024 that the node may bind: the HTTP port when it lies in 1..1023, then the
// protocol ports 587, 993 and 21 (listed whether or not mail and FTP are configured).
std::vector<int64_t> PrivilegedPorts(const config::Config& cfg);

// Whether bit `n` of the "CapEff:" line of a /proc/<pid>/status text is set; false when the
// line, its value or the bit is missing.
bool CapEffHasBit(std::string_view proc_status, int n);
// The same for this process (/proc/self/status; unreadable counts as absent).
bool HasEffectiveCapability(int n);

// Logs the three-line warning when privileged ports are configured and the process has neither
// root rights nor CAP_NET_BIND_SERVICE. Start-up continues either way.
void CheckPrivilegedPorts(const config::Config& cfg);

// The name of the file in the data directory that receives a generated administrator password.
inline constexpr std::string_view kInitialPasswordFile = config::kInitialPasswordFile;

struct FirstBootInfo {
  bool https = false;
  std::string bind_host;
  int64_t port = 0;
  std::string admin_username;
  bool admin_created = true;
  // Where the generated password was written; empty when the operator supplied the password.
  std::string password_file;
};

// The banner printed on standard output after the first administrator was created. It never
// holds a password: a generated one is named by the file it was written to.
std::string FirstBootBanner(const FirstBootInfo& info);

}  // namespace vt::server
