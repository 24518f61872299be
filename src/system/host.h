// Readers of the host and process figures that the system endpoints report: the uptime text,
// the block-device and interface counters of /proc, the process's own task count and memory,
// and the tail of a log file. The parsers are pure functions of the text they are given; the
// readers open their files anew on every call. Thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/time.h"

namespace vt::system {

// The time cut to whole seconds as "1h0m5s", "4m0s", "59s", "0s" (hours only from one hour on,
// minutes only from one minute on).
std::string FormatUptime(base::Duration d);

// Whether a block device name names a partition (sda1, nvme0n1p2, mmcblk0p1, loop0, sr0, md0)
// rather than a whole disk (sda, nvme0n1, mmcblk0, dm-0).
bool IsPartition(std::string_view name);

struct DiskEntry {
  std::string name;
  uint64_t reads = 0, writes = 0, read_sectors = 0, write_sectors = 0;
};
// The whole disks of a /proc/diskstats text, in file order.
std::vector<DiskEntry> ParseDiskStats(std::string_view text);

struct IFace {
  uint64_t rx_bytes = 0, tx_bytes = 0;
};
// The interfaces of a /proc/net/dev text, by name (a repeated name keeps its later line).
std::vector<std::pair<std::string, IFace>> ParseNetDev(std::string_view text);

// {"disks": [...]} or {"error": "proc not available: ..."}, from /proc/diskstats.
base::Json DiskMetrics();
// {"interfaces": {...}} or {"error": ...}, from /proc/net/dev.
base::Json NetworkMetrics();

// Logical processors this process may run on; the threads of this process (at least 1).
int UsableCPUs();
int ProcessThreads();

// At most the last `n` non-empty lines of the file, oldest first, reading backwards in
// 4096-byte windows; the error of opening or inspecting the file.
base::Result<std::vector<std::string>> TailFile(const std::string& path, size_t n);

// The `lines` query value of the log endpoint: 1..1000, else 100.
size_t ParseLineCount(std::string_view value);

}  // namespace vt::system
