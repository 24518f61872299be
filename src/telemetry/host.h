// Host collectors: processor, memory, storage roots, network interfaces and the node's own
// process. The parsers take the text of the kernel files, so fixtures drive their edge cases;
// HostReader is the seam to the real /proc, /sys and statvfs. Every collector leaves defaults
// and appends a note on failure instead of failing. Collectors keep no state of their own: the
// previous readings live in the caller (the Service, under its lock).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "config/config.h"
#include "telemetry/snapshot.h"

namespace vt::telemetry {

struct CPUTimes {
  uint64_t idle = 0;
  uint64_t total = 0;
};

struct LoadAverage {
  double load1 = 0, load5 = 0, load15 = 0;
};

struct MemoryTotals {
  uint64_t total = 0, available = 0;
};

struct InterfaceCounters {
  std::string name;
  uint64_t rx_bytes = 0, tx_bytes = 0;
};

// The first line of /proc/stat. Errors: "empty /proc/stat", "unexpected /proc/stat cpu line",
// or the parse error of a field.
base::Result<CPUTimes> ParseCPUTimes(std::string_view text);
// /proc/loadavg. Errors: "unexpected /proc/loadavg" or a parse error.
base::Result<LoadAverage> ParseLoadAverage(std::string_view text);
// /proc/meminfo in bytes. Errors: "MemTotal missing".
base::Result<MemoryTotals> ParseMemInfo(std::string_view text);
// /proc/net/dev without "lo", in file order.
std::vector<InterfaceCounters> ParseNetDev(std::string_view text);

struct FilesystemUsage {
  uint64_t total = 0, free = 0;
};

struct ProcessFigures {
  int64_t threads = 1;
  uint64_t heap_alloc = 0, heap_sys = 0, sys = 0;
  int64_t open_fds = 0;
};

// The host as the collectors read it. The real one reads the live kernel files; tests give
// fixtures. Calls come from one collection at a time.
class HostReader {
 public:
  virtual ~HostReader() = default;
  // The text of "/proc/stat", "/proc/loadavg", "/proc/meminfo" or "/proc/net/dev".
  virtual base::Result<std::string> ReadProc(std::string_view name) = 0;
  // The trimmed "operstate" of an interface; "" when unreadable.
  virtual std::string OperState(std::string_view iface) = 0;
  // Whether the path exists (false with the lookup error) and its file system's figures.
  virtual base::Result<FilesystemUsage> StorageUsage(const std::string& path, bool* exists) = 0;
  virtual std::string Hostname() = 0;
  virtual int64_t Cores() = 0;
  virtual ProcessFigures Process() = 0;
};

// The live host.
HostReader& RealHost();

// The storage root table for a configuration (only the root file system without one).
struct RootRow {
  std::string name, kind, path;
};
std::vector<RootRow> TelemetryPaths(const config::Config* cfg);

// Each collector appends its failure note to `notes`. `last` is the previous reading, updated
// on success.
CPUInfo CollectCPU(HostReader& host, std::optional<CPUTimes>& last,
                   std::vector<std::string>& notes);
// `heap_alloc` is the process figure reported as used bytes when memory cannot be read.
MemoryInfo CollectMemory(HostReader& host, uint64_t heap_alloc, std::vector<std::string>& notes);
std::vector<StoragePath> CollectStorage(HostReader& host, const std::vector<RootRow>& roots,
                                        std::vector<std::string>& notes);

struct NetworkState {
  std::map<std::string, InterfaceCounters> last;
  std::optional<base::Time> last_at;
};
std::optional<std::vector<NetworkInterface>> CollectNetwork(HostReader& host, base::Time now,
                                                            NetworkState& state,
                                                            std::vector<std::string>& notes);
ProcessInfo CollectProcess(HostReader& host, base::Time start_time, base::Time now);

// The text of a collector's error as a note may show it: the sanitiser of error replies,
// so notes never reveal host paths, SQL or runtime internals.
std::string NoteError(std::string_view error);

}  // namespace vt::telemetry
