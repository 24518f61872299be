// The readers of /proc and cgroup texts behind telemetry and process supervision: /proc/stat,
// /proc/loadavg, /proc/meminfo, /proc/net/dev, and a process's statm and stat. The whole input
// is given to each.
#include "process/cgroup.h"
#include "support.h"
#include "telemetry/host.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vt;
  const std::string_view text = fuzz::Text(data, size);
  (void)telemetry::ParseCPUTimes(text);
  (void)telemetry::ParseLoadAverage(text);
  (void)telemetry::ParseMemInfo(text);
  (void)telemetry::ParseNetDev(text);
  if (auto mb = process::ParseStatmMB(text, 4096); mb && *mb < 0) fuzz::Fail("negative memory", text);
  (void)process::ParseStatCPUNanos(text);
  return 0;
}
