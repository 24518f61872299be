/*
 * Reads the machine's figures for a snapshot: CPU, load, memory, storage roots, network interfaces
 * and this process. The Collect functions fetch raw figures through a HostReader, have the Parse
 * functions turn /proc text into numbers, and derive percentages, rates and a status. A CPU,
 * memory, storage or network source that fails adds a sentence to the notes instead of ending the
 * collection. CPU usage and network rates need two readings, so the caller keeps the previous
 * counters and passes them in again on the next call.
 */
#include "telemetry/host.h"

#include <dirent.h>
#include <fmt/format.h>
#include <malloc.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <set>

#include "base/files.h"
#include "base/net_dev.h"
#include "base/strings.h"
#include "request/envelope.h"

namespace vt::telemetry {
namespace {

// Takes the whole text or nothing: "12kB" fails because characters remain, and so do an empty
// text, a sign and a number beyond 64 bits.
base::Result<uint64_t> ParseUnsigned(std::string_view s) {
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) {
    return base::InvalidArgument(fmt::format("parse {}: invalid unsigned number", base::Quote(s)));
  }
  return v;
}

// from_chars accepts "inf" and "nan", which the finite check turns away. It also ignores the
// locale, so the decimal point is always a dot.
base::Result<double> ParseDecimal(std::string_view s) {
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size() || !std::isfinite(v)) {
    return base::InvalidArgument(fmt::format("parse {}: invalid number", base::Quote(s)));
  }
  return v;
}

// A figure in KiB as bytes; nothing when that does not fit.
std::optional<uint64_t> KibToBytes(uint64_t kib) {
  uint64_t bytes = 0;
  if (__builtin_mul_overflow(kib, uint64_t{1024}, &bytes)) return std::nullopt;
  return bytes;
}

std::string_view FirstLine(std::string_view text) {
  const size_t nl = text.find('\n');
  return nl == std::string_view::npos ? text : text.substr(0, nl);
}

// The start of the name alone decides: wg0 and tun1 match, eth0 does not.
bool IsMeshName(std::string_view name) {
  return base::StartsWith(name, "morvek") || base::StartsWith(name, "wg") ||
         base::StartsWith(name, "tun");
}

class LiveHost final : public HostReader {
 public:
  base::Result<std::string> ReadProc(std::string_view name) override {
    // `name` is a full path such as /proc/stat, not a name below /proc.
    return base::ReadFile(std::string(name));
  }
  std::string OperState(std::string_view iface) override {
    // The name becomes one part of a path, so a slash or a dot entry, which would lead to another
    // directory, gives an empty state.
    if (iface.find('/') != std::string_view::npos || iface == "." || iface == "..") return "";
    auto text = base::ReadFile(fmt::format("/sys/class/net/{}/operstate", iface));
    return text ? std::string(base::TrimSpace(*text)) : "";
  }
  base::Result<FilesystemUsage> StorageUsage(const std::string& path, bool* exists) override {
    struct stat st {};
    *exists = false;
    // `exists` turns true once stat succeeds, so a path that is there but whose filesystem figures
    // cannot be read is told apart from one that stat cannot reach.
    if (::stat(path.c_str(), &st) != 0) return base::OSError("stat", path, errno);
    *exists = true;
    struct statvfs vfs {};
    if (::statvfs(path.c_str(), &vfs) != 0) return base::OSError("statfs", path, errno);
    // Block counts are in units of f_frsize. f_bavail leaves out the blocks reserved for
    // privileged users, so that reserve later counts as used.
    return FilesystemUsage{.total = uint64_t(vfs.f_blocks) * vfs.f_frsize,
                           .free = uint64_t(vfs.f_bavail) * vfs.f_frsize};
  }
  std::string Hostname() override {
    // The zeroed buffer and the byte held back keep the name terminated even when gethostname cuts
    // it short.
    char buf[256] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0) return "";
    return buf;
  }
  int64_t Cores() override {
    cpu_set_t set;
    CPU_ZERO(&set);
    // Counts the cores this process may run on, which can be fewer than the machine has. The call
    // fails when the kernel's mask is larger than cpu_set_t; then the processors online are
    // counted, and 1 is the last resort.
    if (::sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
    const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    return n > 0 ? n : 1;
  }
  ProcessFigures Process() override {
    ProcessFigures p;
    const struct mallinfo2 mi = ::mallinfo2();
    // Blocks that malloc maps directly (hblkhd) are in neither uordblks nor arena, so they are
    // added to both figures.
    p.heap_alloc = mi.uordblks + mi.hblkhd;
    p.heap_sys = mi.arena + mi.hblkhd;
    if (auto status = base::ReadFile("/proc/self/status")) {
      for (const std::string& line : base::Split(*status, '\n')) {
        auto f = base::Fields(line);
        if (f.size() < 2) continue;
        if (f[0] == "Threads:") {
          // Checked before the cast, as a larger value would not fit int64_t.
          if (auto v = ParseUnsigned(f[1]); v && *v <= uint64_t(INT64_MAX)) {
            p.threads = std::max<int64_t>(1, int64_t(*v));
          }
        } else if (f[0] == "VmRSS:") {
          // The figure is in KiB. One that does not parse or would overflow as bytes leaves `sys`
          // as it was.
          if (auto v = ParseUnsigned(f[1])) p.sys = KibToBytes(*v).value_or(p.sys);
        }
      }
    }
    if (DIR* d = ::opendir("/proc/self/fd")) {
      int64_t n = 0;
      while (dirent* e = ::readdir(d)) {
        if (std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..") ++n;
      }
      ::closedir(d);
      p.open_fds = n > 0 ? n - 1 : 0;  // less the descriptor of the listing itself
    }
    return p;
  }
};

}  // namespace

base::Result<CPUTimes> ParseCPUTimes(std::string_view text) {
  if (text.empty()) return base::InvalidArgument("empty /proc/stat");
  auto f = base::Fields(FirstLine(text));
  // The first line holds the totals over all cores; a per-core line such as cpu0 does not match.
  // Field 4 is the idle time, so five fields are the least that will do.
  if (f.size() <= 4 || f[0] != "cpu") {
    return base::InvalidArgument("unexpected /proc/stat cpu line");
  }
  CPUTimes t;
  // The total adds up every figure on the line, idle just fields 4 and 5. "cpu 100 0 50 800 50"
  // gives a total of 1000 and an idle time of 850.
  for (size_t i = 1; i < f.size(); ++i) {
    VT_ASSIGN_OR_RETURN(uint64_t v, ParseUnsigned(f[i]));
    if (__builtin_add_overflow(t.total, v, &t.total) ||
        ((i == 4 || i == 5) && __builtin_add_overflow(t.idle, v, &t.idle))) {  // idle, I/O wait
      return base::InvalidArgument("/proc/stat cpu figures out of range");
    }
  }
  return t;
}

base::Result<LoadAverage> ParseLoadAverage(std::string_view text) {
  auto f = base::Fields(text);
  if (f.size() < 3) return base::InvalidArgument("unexpected /proc/loadavg");
  LoadAverage l;
  VT_ASSIGN_OR_RETURN(l.load1, ParseDecimal(f[0]));
  VT_ASSIGN_OR_RETURN(l.load5, ParseDecimal(f[1]));
  VT_ASSIGN_OR_RETURN(l.load15, ParseDecimal(f[2]));
  return l;
}

base::Result<MemoryTotals> ParseMemInfo(std::string_view text) {
  std::map<std::string, uint64_t, std::less<>> v;
  for (const std::string& line : base::Split(text, '\n')) {
    auto f = base::Fields(line);
    if (f.size() < 2) continue;
    std::string_view key = f[0];
    if (!key.empty() && key.back() == ':') key.remove_suffix(1);
    // Lines without a usable number are passed over, as are figures too large in bytes; a key lost
    // that way reads as 0 below.
    auto n = ParseUnsigned(f[1]);
    if (!n) continue;
    if (std::optional<uint64_t> bytes = KibToBytes(*n)) v[std::string(key)] = *bytes;
  }
  auto get = [&](std::string_view k) -> uint64_t {
    auto it = v.find(k);
    return it == v.end() ? 0 : it->second;
  };
  MemoryTotals m;
  m.total = get("MemTotal");
  if (m.total == 0) return base::InvalidArgument("MemTotal missing");
  m.available = get("MemAvailable");
  // With MemAvailable missing or 0, free, buffers and cached memory stand in for it: 1000, 200 and
  // 3000 KiB make 4200 KiB. The second sum builds on the first and runs only if that did not
  // overflow. After an overflow the estimate is dropped and all memory counts as used.
  if (m.available == 0 && (__builtin_add_overflow(get("MemFree"), get("Buffers"), &m.available) ||
                           __builtin_add_overflow(m.available, get("Cached"), &m.available))) {
    m.available = 0;
  }
  return m;
}

std::vector<InterfaceCounters> ParseNetDev(std::string_view text) {
  std::vector<InterfaceCounters> out;
  for (base::NetDevLine& l : base::ParseNetDevLines(text)) {
    // Loopback traffic never leaves the host. A full line has 16 figures, eight received and eight
    // sent, so a shorter one is cut off.
    if (l.name == "lo" || l.fields < 16) continue;
    out.push_back({.name = std::move(l.name), .rx_bytes = l.rx_bytes, .tx_bytes = l.tx_bytes});
  }
  return out;
}

// One object for all callers, built on first use. LiveHost has no fields, so callers share no
// state through it.
HostReader& RealHost() {
  static LiveHost host;
  return host;
}

std::vector<RootRow> TelemetryPaths(const config::Config* cfg) {
  // Order matters to CollectStorage: the first row becomes the primary root, and of several rows
  // with one path the earliest gives its name. Repeats are left in here for it to drop.
  std::vector<RootRow> rows = {{"Root filesystem", "root", "/"}};
  if (cfg == nullptr) return rows;
  auto add = [&](std::string_view name, std::string_view kind, const std::string& path) {
    if (!base::TrimSpace(path).empty())
      rows.push_back({std::string(name), std::string(kind), path});
  };
  add("Panel data", "data", cfg->data_dir);
  add("Application root", "apps", cfg->app_dir);
  add("Compose runtime", "compose", cfg->compose_dir);
  add("Configured Docker root", "docker", cfg->docker_dir);
  add("Mesh mail", "mail", cfg->mail_dir);
  add("Panel logs", "logs", cfg->log_dir);
  if (!cfg->data_dir.empty()) rows.push_back({"Backups", "backup", cfg->data_dir + "/backups"});
  if (!cfg->db_path.empty()) {
    // The directory part of the file's path: /srv/panel.db gives /srv, a bare panel.db gives ".",
    // and /panel.db leaves an empty text that becomes "/".
    const size_t slash = cfg->db_path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : cfg->db_path.substr(0, slash);
    if (dir.empty()) dir = "/";
    rows.push_back({"SQLite database", "database", dir});
  }
  // When the configured Docker root is this same directory, its row comes earlier and
  // CollectStorage drops this one.
  rows.push_back({"Docker engine data", "docker", "/var/lib/docker"});
  return rows;
}

std::string NoteError(std::string_view error) { return request::SanitizeErrorMessage(error); }

// Usage is the busy share of the time between two readings, so the first call can only record its
// counters in `last` and report warming. A failed reading leaves `last` alone, and the next good
// one then covers the longer gap.
CPUInfo CollectCPU(HostReader& host, std::optional<CPUTimes>& last,
                   std::vector<std::string>& notes) {
  CPUInfo c;
  c.cores = host.Cores();
  // Load is optional: when it cannot be read or parsed, the three figures keep their initial
  // values and no note is added.
  if (auto text = host.ReadProc("/proc/loadavg")) {
    if (auto l = ParseLoadAverage(*text)) {
      c.load1 = l->load1;
      c.load5 = l->load5;
      c.load15 = l->load15;
    }
  }
  // A placeholder error, replaced in both branches below.
  base::Result<CPUTimes> now = base::InvalidArgument("");
  if (auto text = host.ReadProc("/proc/stat")) {
    now = ParseCPUTimes(*text);
  } else {
    now = std::move(text).error();
  }
  if (!now) {
    c.status = "unavailable";
    notes.push_back("cpu usage unavailable: " + NoteError(now.error().message()));
    return c;
  }
  // A total that did not grow, as with two readings in one tick or counters that started over,
  // leaves no interval to divide by.
  if (!last || last->total >= now->total) {
    c.sample_status = "warming";
  } else {
    // From total 1000 and idle 850 to total 1200 and idle 1000, 200 ticks passed and 150 were
    // idle: 25 percent used.
    const uint64_t d_total = now->total - last->total;
    const uint64_t d_idle = now->idle - last->idle;  // wraps when idle went back
    // A wrapped difference is far larger than the total, so it fails here and no usage is derived
    // from it.
    if (d_idle <= d_total) {
      c.usage_percent = ClampPercent((1.0 - double(d_idle) / double(d_total)) * 100);
      c.sample_status = "ready";
    }
  }
  // Stored even when no usage came out, so the next call compares with the latest counters.
  last = *now;
  c.status = std::string(UsageLevel(c.usage_percent));
  return c;
}

MemoryInfo CollectMemory(HostReader& host, uint64_t heap_alloc, std::vector<std::string>& notes) {
  MemoryInfo m;
  base::Result<MemoryTotals> t = base::InvalidArgument("");
  if (auto text = host.ReadProc("/proc/meminfo")) {
    t = ParseMemInfo(*text);
  } else {
    t = std::move(text).error();
  }
  if (!t) {
    notes.push_back("host memory unavailable: " + NoteError(t.error().message()));
    m.status = "unavailable";
    // This is the process's own heap, not the host's memory; the status tells the two apart.
    m.used_bytes = heap_alloc;
    return m;
  }
  m.total_bytes = t->total;
  m.available_bytes = t->available;
  // An available figure above the total would wrap around in unsigned arithmetic, so it counts as
  // nothing used.
  m.used_bytes = t->available > t->total ? 0 : t->total - t->available;
  // ParseMemInfo refuses a total of 0, so the division is defined. 8000 bytes with 6000 available
  // are 25 percent used.
  m.used_percent = ClampPercent(double(m.used_bytes) / double(m.total_bytes) * 100);
  m.status = std::string(UsageLevel(m.used_percent));
  return m;
}

std::vector<StoragePath> CollectStorage(HostReader& host, const std::vector<RootRow>& roots,
                                        std::vector<std::string>& notes) {
  std::vector<StoragePath> out;
  std::set<std::string> seen;
  for (size_t i = 0; i < roots.size(); ++i) {
    const RootRow& row = roots[i];
    StoragePath s{.name = row.name, .kind = row.kind, .path = CleanPath(row.path)};
    if (s.path.empty() || !seen.insert(base::AsciiLower(s.path)).second) continue;
    // Goes by the place in `roots`: if the first row is skipped for an empty path, no entry is
    // primary.
    s.primary = i == 0;
    auto usage = host.StorageUsage(s.path, &s.exists);
    if (!usage) {
      // A root that fails stays in the list with its error, and the loop goes on to the next one.
      s.status = "unavailable";
      s.error = usage.error().message();
      notes.push_back(
          fmt::format("storage {} unavailable: {}", s.name, NoteError(usage.error().message())));
    } else {
      s.total_bytes = usage->total;
      s.free_bytes = usage->free;
      s.used_bytes = usage->free > usage->total ? 0 : usage->total - usage->free;
      s.used_percent =
          s.total_bytes == 0 ? 0 : ClampPercent(double(s.used_bytes) / double(s.total_bytes) * 100);
      s.status = std::string(UsageLevel(s.used_percent));
    }
    out.push_back(std::move(s));
  }
  return out;
}

std::optional<std::vector<NetworkInterface>> CollectNetwork(HostReader& host, base::Time now,
                                                            NetworkState& state,
                                                            std::vector<std::string>& notes) {
  auto text = host.ReadProc("/proc/net/dev");
  if (!text) {
    notes.push_back("network telemetry unavailable: " + NoteError(text.error().message()));
    return std::nullopt;
  }
  std::vector<InterfaceCounters> counters = ParseNetDev(*text);
  // Stays 0 on the first call and is not positive when the clock was set back; in both cases no
  // rates are worked out.
  double elapsed = 0;
  if (state.last_at) elapsed = std::chrono::duration<double>(now - *state.last_at).count();
  std::vector<NetworkInterface> list;
  std::map<std::string, InterfaceCounters> next;
  for (const InterfaceCounters& c : counters) {
    NetworkInterface n{.name = c.name, .rx_bytes = c.rx_bytes, .tx_bytes = c.tx_bytes};
    n.oper_state = host.OperState(c.name);
    n.mesh_candidate = IsMeshName(c.name);
    auto prev = state.last.find(c.name);
    if (elapsed > 0 && prev != state.last.end()) {
      // A counter below its last value has started over, so this direction gets no rate while the
      // other still can. From 5000 to 25000 bytes in 10 s is 2000 bytes per second.
      if (c.rx_bytes >= prev->second.rx_bytes) {
        n.rx_bytes_per_second = double(c.rx_bytes - prev->second.rx_bytes) / elapsed;
      }
      if (c.tx_bytes >= prev->second.tx_bytes) {
        n.tx_bytes_per_second = double(c.tx_bytes - prev->second.tx_bytes) / elapsed;
      }
    }
    // Holds just the interfaces seen now, so one that vanishes and comes back starts without a
    // rate.
    next[c.name] = c;
    list.push_back(std::move(n));
  }
  // Reached only after a successful read. A failed one returns earlier and keeps the old time and
  // counters together, so the next rate is an average over the longer gap.
  state.last_at = now;
  state.last = std::move(next);
  // Mesh interfaces come first, then names in order: eth0, lan1, wg0 becomes wg0, eth0, lan1.
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) {
    if (a.mesh_candidate != b.mesh_candidate) return a.mesh_candidate;
    return a.name < b.name;
  });
  // No interfaces gives the same empty result as a failed read, but without a note.
  if (list.empty()) return std::nullopt;
  return list;
}

ProcessInfo CollectProcess(HostReader& host, base::Time start_time, base::Time now) {
  const ProcessFigures f = host.Process();
  ProcessInfo p;
  p.pid = ::getpid();
  const auto up = std::chrono::duration_cast<std::chrono::seconds>(now - start_time).count();
  // A clock set back past the start time would make this negative, so it is held at 0.
  p.uptime_seconds = up < 0 ? 0 : up;
  // The thread running this exists in any case, even when the count could not be read.
  p.threads = std::max<int64_t>(1, f.threads);
  p.heap_alloc_bytes = f.heap_alloc;
  p.heap_sys_bytes = f.heap_sys;
  p.sys_bytes = f.sys;
  p.open_fds = f.open_fds;
  return p;
}

}  // namespace vt::telemetry
