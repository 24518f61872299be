// The readers of /proc texts behind telemetry, the system figures and process supervision:
// /proc/stat, /proc/loadavg, /proc/meminfo, /proc/net/dev, /proc/diskstats, and a process's
// statm and stat. The whole input is given to each.
#include "process/cgroup.h"
#include "support.h"
#include "system/host.h"
#include "telemetry/host.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vt;
  const std::string_view text = fuzz::Text(data, size);
  (void)telemetry::ParseCPUTimes(text);
  (void)telemetry::ParseLoadAverage(text);
  (void)telemetry::ParseMemInfo(text);
  (void)telemetry::ParseNetDev(text);
  (void)process::ParseStatmMB(text, 4096);
  (void)process::ParseStatCPUNanos(text);
  for (const auto& disk : system::ParseDiskStats(text)) {
    if (system::IsPartition(disk.name)) fuzz::Fail("a partition listed as a disk", disk.name);
  }
  (void)system::ParseNetDev(text);
  return 0;
}
