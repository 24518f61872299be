/*
 * Collects figures about the host and the running process from proc files and system calls, and
 * reads the last lines of a file. Parsing is kept apart from reading: the parsers take text and
 * return plain entries, and the metric functions read the proc file, call the parser and build the
 * JSON. A proc file that cannot be read gives an error key or a default, whereas the file tail
 * returns a status.
 */
#include "system/host.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/net_dev.h"
#include "base/strings.h"

namespace vt::system {
namespace {

constexpr size_t kWindow = 4096;

// The whole string must be a number that fits: an empty string, "12x", "-1" and an overflowing
// value all give 0.
uint64_t ParseU64(std::string_view s) {
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size() ? v : 0;
}

// The pieces are views into `text`, which must outlive them. "a\n\nb\n" gives "a", "" and "b":
// blank lines are kept, but a final newline adds no empty piece.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      if (start < text.size()) out.push_back(text.substr(start));
      break;
    }
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// Closes the descriptor on every return path. It must not be copied, or both copies would close
// the same number.
struct FD {
  int fd = -1;
  ~FD() {
    if (fd >= 0) close(fd);
  }
};

// Reads up to `len` bytes at `off`; fewer at the end of the file.
base::Result<std::string> ReadAt(int fd, off_t off, size_t len) {
  std::string buf(len, '\0');
  size_t got = 0;
  while (got < len) {
    // pread may return less than asked for, so each round continues at off + got until the buffer
    // is full or the file ends.
    const ssize_t n = pread(fd, buf.data() + got, len - got, off + static_cast<off_t>(got));
    if (n < 0) {
      // A signal interrupted the call before any data came; the same read is tried again.
      if (errno == EINTR) continue;
      return base::Internal(std::strerror(errno));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  buf.resize(got);
  return buf;
}

}  // namespace

std::string FormatUptime(base::Duration d) {
  // Fractions of a second are cut off and negative durations count as 0. For 3725 seconds the
  // parts are 1, 2 and 5, giving "1h2m5s"; 3600 gives "1h0m0s", as smaller units are kept once a
  // larger one is shown.
  int64_t s = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  if (s < 0) s = 0;
  const int64_t h = s / 3600, m = (s % 3600) / 60, sec = s % 60;
  if (h > 0) return std::to_string(h) + "h" + std::to_string(m) + "m" + std::to_string(sec) + "s";
  if (m > 0) return std::to_string(m) + "m" + std::to_string(sec) + "s";
  return std::to_string(sec) + "s";
}

bool IsPartition(std::string_view name) {
  if (name.empty() || base::StartsWith(name, "dm-")) return false;
  // These disks end in a digit themselves, so the "p" decides: nvme0n1 is a whole disk, nvme0n1p2
  // a partition. For other names the last character does: sda against sda1.
  if (base::StartsWith(name, "nvme") || base::StartsWith(name, "mmcblk")) {
    return name.find('p') != std::string_view::npos;
  }
  return std::isdigit(static_cast<unsigned char>(name.back())) != 0;
}

std::vector<DiskEntry> ParseDiskStats(std::string_view text) {
  std::vector<DiskEntry> out;
  for (std::string_view line : Lines(text)) {
    const auto f = base::Fields(line);
    if (f.size() < 11 || IsPartition(f[2])) continue;
    // The columns are not taken in file order: 3 and 7 are the completed reads and writes, 5 and 9
    // the sectors read and written.
    out.push_back(
        {std::string(f[2]), ParseU64(f[3]), ParseU64(f[7]), ParseU64(f[5]), ParseU64(f[9])});
  }
  return out;
}

std::vector<std::pair<std::string, IFace>> ParseNetDev(std::string_view text) {
  std::vector<std::pair<std::string, IFace>> out;
  for (base::NetDevLine& l : base::ParseNetDevLines(text)) {
    if (l.fields < 10) continue;
    const IFace iface{l.rx_bytes, l.tx_bytes};
    auto it =
        std::find_if(out.begin(), out.end(), [&](const auto& e) { return e.first == l.name; });
    // A repeated name keeps its first place in the list but takes the later counters.
    if (it != out.end()) {
      it->second = iface;
    } else {
      out.emplace_back(std::move(l.name), iface);
    }
  }
  return out;
}

base::Json DiskMetrics() {
  auto text = base::ReadFile("/proc/diskstats");
  // The failure travels inside the reply, so a caller has to look for the error key.
  if (!text) return {{"error", "proc not available: " + text.error().message()}};
  base::Json disks = base::Json::array();
  for (const DiskEntry& d : ParseDiskStats(*text)) {
    disks.push_back({{"name", d.name},
                     {"reads", d.reads},
                     {"writes", d.writes},
                     {"read_sectors", d.read_sectors},
                     {"write_sectors", d.write_sectors}});
  }
  return {{"disks", std::move(disks)}};
}

base::Json NetworkMetrics() {
  auto text = base::ReadFile("/proc/net/dev");
  if (!text) return {{"error", text.error().message()}};
  std::map<std::string, base::Json> sorted;  // the reply's map keys in byte order
  for (const auto& [name, i] : ParseNetDev(*text)) {
    sorted[name] = {{"rx_bytes", i.rx_bytes}, {"tx_bytes", i.tx_bytes}};
  }
  base::Json ifaces = base::Json::object();
  for (auto& [name, v] : sorted) ifaces[name] = std::move(v);
  return {{"interfaces", std::move(ifaces)}};
}

int UsableCPUs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask comes first because it reflects pinning: a process bound to 2 of 8 CPUs gets
  // 2. If that call fails, the online count is used, and a failing sysconf (-1) is raised to 1.
  if (sched_getaffinity(0, sizeof(set), &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1L, sysconf(_SC_NPROCESSORS_ONLN));
}

int ProcessThreads() {
  auto text = base::ReadFile("/proc/self/status");
  if (text) {
    for (std::string_view line : Lines(*text)) {
      if (base::StartsWith(line, "Threads:")) {
        // 8 is the length of "Threads:". A value that does not parse becomes 0 and is raised to 1.
        return std::max<int>(1, static_cast<int>(ParseU64(base::TrimSpace(line.substr(8)))));
      }
    }
  }
  return 1;
}

base::Result<std::vector<std::string>> TailFile(const std::string& path, size_t n) {
  FD f;
  f.fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (f.fd < 0) return base::NotFound(fmt::format("open {}: {}", path, std::strerror(errno)));
  struct stat st {};
  if (fstat(f.fd, &st) != 0) {
    return base::Internal(fmt::format("stat {}: {}", path, std::strerror(errno)));
  }
  std::vector<std::string> result;  // newest first while scanning
  auto done = [&] {
    // Matters when n is 0: a line is added before the count is tested, so one may have to be cut
    // off again.
    if (result.size() > n) result.resize(n);
    std::reverse(result.begin(), result.end());
    return result;
  };
  // The size is taken once, so lines appended during the scan are not seen.
  off_t end = st.st_size;
  while (end > 0) {
    off_t start = std::max<off_t>(0, end - static_cast<off_t>(kWindow));
    auto chunk = ReadAt(f.fd, start, static_cast<size_t>(end - start));
    if (!chunk) break;
    std::string_view text = *chunk;
    if (start > 0) {
      // Begin at the window's first whole line; the part before it ends the next window.
      if (const size_t i = text.find('\n'); i != std::string_view::npos) {
        // In a 10000-byte file the first window starts at 5904. If its first newline is at index
        // 95, start becomes 6000, and the next window covers 1904 to 6000, so the cut line is read
        // whole there.
        start += static_cast<off_t>(i + 1);
        text.remove_prefix(i + 1);
      }
    }
    // If the window's only newline is its last byte, start has reached end; without this stop the
    // same window would be read forever.
    if (start >= end) break;
    const std::vector<std::string> pieces = base::Split(text, '\n');
    for (auto it = pieces.rbegin(); it != pieces.rend(); ++it) {
      // Empty lines are skipped and do not count towards n.
      if (!it->empty()) result.push_back(*it);
      if (result.size() >= n) return done();
    }
    end = start;
  }
  return done();
}

size_t ParseLineCount(std::string_view value) {
  long long v = 0;
  // "1" to "1000" are taken as given; "0", "1001", text and an empty value fall back to 100.
  if (value.empty() || !base::ParseInt64(value, &v) || v < 1 || v > 1000) return 100;
  return static_cast<size_t>(v);
}

}  // namespace vt::system
