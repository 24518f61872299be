/*
 * Sets up the node's metric families and renders them as one text. Events and settings write into
 * registry families as they happen, while uptime, live connections, account counters and process
 * figures are fetched when Scrape runs. Init has to come first: it records the start time and
 * publishes the clock, and the clock pointer doubles as the sign that scraping may begin. The free
 * functions at the end pass their arguments to one shared Collectors.
 */
#include "metrics/metrics.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <sstream>
#include <vector>

#include "base/dropped.h"
#include "base/files.h"
#include "base/invariant.h"
#include "net/writer.h"

namespace vt::metrics {
namespace {

// One row of the family table. The order of `labels` matters, because callers pass label values by
// position.
struct FamilySpec {
  const char* name;
  const char* help;
  Type type;
  std::vector<std::string> labels;
};

// The fourteen families in their registration order.
const std::vector<FamilySpec>& Specs() {
  static const std::vector<FamilySpec> specs = {
      {"http_request_duration_seconds",
       "HTTP request duration in seconds",
       Type::kHistogram,
       {"method", "path", "status"}},
      {"http_requests_total",
       "Total HTTP requests by method and path",
       Type::kCounter,
       {"method", "path", "status"}},
      {"active_connections", "Number of active HTTP connections", Type::kGauge, {}},
      {"process_count", "Number of managed processes by status", Type::kGauge, {"status"}},
      {"process_restarts_total",
       "Total process restarts by process name",
       Type::kCounter,
       {"process"}},
      {"docker_operations_total",
       "Total Docker operations by type",
       Type::kCounter,
       {"operation", "status"}},
      {"docker_container_health",
       "Docker container health status (1=healthy, 0=unhealthy, -1=none)",
       Type::kGauge,
       {"container", "image"}},
      {"docker_containers_total", "Total Docker containers by status", Type::kGauge, {"status"}},
      {"database_queries_total",
       "Total database queries by operation",
       Type::kCounter,
       {"operation", "status"}},
      {"database_query_duration_seconds",
       "Database query duration in seconds",
       Type::kHistogram,
       {"operation"}},
      {"file_operations_total",
       "Total file operations by type",
       Type::kCounter,
       {"operation", "status"}},
      {"auth_attempts_total",
       "Total authentication attempts by result",
       Type::kCounter,
       {"result", "method"}},
      {"audit_events_total", "Total audit events by type", Type::kCounter, {"event", "result"}},
      {"uptime_seconds", "Server uptime in seconds", Type::kGauge, {}},
  };
  return specs;
}

// The fields of /proc/self/stat after the command name, so index 0 is the state (field 3).
std::vector<std::string> StatFields() {
  // An unreadable file gives an empty list, which WriteProcessFamilies recognises by its length.
  auto text = base::ReadFile("/proc/self/stat");
  if (!text) return {};
  // The command name stands in parentheses and may itself hold spaces or a ')', so the split
  // starts after the last one. For "7 (a) b) S 1" the fields are "S" and "1".
  const size_t close = text->rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream in(text->substr(close + 1));
  std::vector<std::string> fields;
  for (std::string f; in >> f;) fields.push_back(f);
  return fields;
}

// Boot time in seconds since the epoch, or -1 when the file or its btime line cannot be read.
double BootTime() {
  auto text = base::ReadFile("/proc/stat");
  if (!text) return -1;
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line);) {
    // The offset 6 skips "btime " itself, so "btime 1000" gives 1000.
    if (line.rfind("btime ", 0) == 0) return std::strtod(line.c_str() + 6, nullptr);
  }
  return -1;
}

int OpenDescriptors() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int n = 0;
  while (dirent* e = readdir(dir)) {
    // Skips the "." and ".." entries; the others are named by descriptor number. With 0, 1 and 2
    // open, the stream adds a fourth entry, so `n` is 4 and the result 3.
    if (e->d_name[0] != '.') ++n;
  }
  closedir(dir);
  return n - 1;  // the directory stream's own descriptor
}

}  // namespace

Collectors::Collectors() {
  for (const FamilySpec& spec : Specs()) {
    registry_.Register(spec.name, spec.help, spec.type, spec.labels);
  }
  // These pointers save a lookup by name on each update. The names must match the table above,
  // since Find returns null for an unknown one and the setters use the pointers unchecked.
  container_health_ = registry_.Find("docker_container_health");
  containers_total_ = registry_.Find("docker_containers_total");
  uptime_ = registry_.Find("uptime_seconds");
  active_connections_ = registry_.Find("active_connections");
}

void Collectors::Init(const base::Clock& clock) {
  // A repeated call would otherwise move the start time and add the collectors again, which would
  // print their families twice.
  std::call_once(once_, [&] {
    start_ = clock.Now();
    registry_.AddCollector(WriteProcessFamilies);
    registry_.AddCollector(WriteDroppedErrors);
    registry_.AddCollector(WriteBrokenInvariants);
    registry_.AddCollector(WriteUndeliveredReplies);
    // Stored last. `start_` is not atomic, so a thread may read it only after it has seen a
    // non-null clock, which guarantees that the write to `start_` is visible.
    clock_.store(&clock);
  });
}

base::Time Collectors::start_time() const {
  return clock_.load() == nullptr ? base::Time::Zero() : start_;
}

void Collectors::SetContainerHealth(std::string_view container, std::string_view image,
                                    std::string_view health) {
  // The match is exact and case-sensitive, so "unhealthy", "Healthy" and an empty string all keep
  // this 0.
  double v = 0;
  if (health == "healthy") {
    v = 1;
  } else if (health == "none") {
    v = -1;
  }
  container_health_->Set({std::string(container), std::string(image)}, v);
}

void Collectors::SetContainerCount(std::string_view status, int64_t count) {
  containers_total_->Set({std::string(status)}, static_cast<double>(count));
}

void Collectors::UpdateUptime() {
  const base::Clock* clock = clock_.load();
  if (clock == nullptr) return;
  const auto elapsed = clock->Now() - start_;
  // The clock counts finer than seconds and the fraction is kept: 1500 ms become 1.5.
  uptime_->Set({}, std::chrono::duration<double>(elapsed).count());
}

void Collectors::SetConnectionCount(std::function<size_t()> count) {
  base::MutexLock lock(count_mu_);
  connection_count_ = std::move(count);
  // Scrape no longer refreshes the gauge once the source is gone, so it is reset here; otherwise
  // the last count would stay on display.
  if (!connection_count_) active_connections_->Set({}, 0);
}

void Collectors::SetAccounts(AccountSource source) {
  base::MutexLock lock(count_mu_);
  accounts_ = std::move(source);
}

std::string Collectors::Scrape() {
  // After this check `start_` and the clock are set, so UpdateUptime below takes effect.
  if (!initialized()) return "";
  UpdateUptime();
  std::vector<std::pair<std::string, net::AccountCounters>> accounts;
  {
    // Both sources run under the lock. A setter that clears one therefore waits for a running
    // call, and the caller may then destroy what the source refers to. For the same reason a
    // source must not call SetConnectionCount or SetAccounts.
    base::MutexLock lock(count_mu_);
    if (connection_count_) {
      active_connections_->Set({}, static_cast<double>(connection_count_()));
    }
    if (accounts_) accounts = accounts_();
  }
  // Rendering happens after the lock is released, from gauges already updated and a local list of
  // accounts. The account families end up last in the text.
  std::string out = registry_.Expose();
  WriteAccountFamilies(out, accounts);
  return out;
}

void WriteAccountFamilies(
    std::string& out, const std::vector<std::pair<std::string, net::AccountCounters>>& accounts) {
  // Without accounts even the HELP and TYPE lines are left out, unlike the dropped-error family,
  // which announces itself when empty.
  if (accounts.empty()) return;
  // Writes one sample line. An empty `label` leaves out the second pair, as in
  // net_reclaimed_connections_total{server="web"} 4.
  auto line = [&out](std::string_view name, const std::string& server, std::string_view label,
                     std::string_view value, uint64_t n) {
    out += name;
    out += "{server=\"";
    out += server;
    out += '"';
    if (!label.empty()) {
      out += ',';
      out += label;
      out += "=\"";
      out += value;
      out += '"';
    }
    out += "} ";
    out += std::to_string(n);
    out += '\n';
  };
  out +=
      "# HELP net_refused_total Connections, buffered bytes, event streams, signed-in sessions, "
      "bodies over their route's cap and passive ports refused to peers\n"
      "# TYPE net_refused_total counter\n";
  // The accounts are walked once per family, not once in total, because the text format wants the
  // lines of a family together below its header.
  for (const auto& [server, c] : accounts) {
    line("net_refused_total", server, "what", "connection", c.refused_connections);
    line("net_refused_total", server, "what", "bytes", c.refused_bytes);
    line("net_refused_total", server, "what", "stream", c.refused_streams);
    line("net_refused_total", server, "what", "passive_port", c.refused_passive_ports);
    line("net_refused_total", server, "what", "session", c.refused_sessions);
    line("net_refused_total", server, "what", "body", c.refused_bodies);
  }
  out +=
      "# HELP net_reclaimed_connections_total Idle connections closed to make room for newcomers\n"
      "# TYPE net_reclaimed_connections_total counter\n";
  for (const auto& [server, c] : accounts) {
    line("net_reclaimed_connections_total", server, "", "", c.reclaimed_connections);
  }
  out +=
      "# HELP net_expired_total Units a peer did not finish by their deadline\n"
      "# TYPE net_expired_total counter\n";
  for (const auto& [server, c] : accounts) {
    line("net_expired_total", server, "unit", "handshake", c.expired_handshakes);
    line("net_expired_total", server, "unit", "head", c.expired_heads);
    line("net_expired_total", server, "unit", "login", c.expired_logins);
  }
}

// Reads everything afresh on each scrape and keeps no state. Each figure has its own check, so one
// unreadable source does not hold back the others.
void WriteProcessFamilies(std::string& out) {
  const std::vector<std::string> f = StatFields();
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  // After the command name: utime is index 11, stime 12, starttime 19, vsize 20, rss 21.
  if (f.size() > 21 && ticks > 0) {
    // Both times are in clock ticks: 250 user and 50 system ticks at 100 per second give 3
    // seconds.
    const double cpu =
        (std::strtod(f[11].c_str(), nullptr) + std::strtod(f[12].c_str(), nullptr)) / ticks;
    WriteSingle(out, "process_cpu_seconds_total",
                "Total user and system CPU time spent in seconds.", Type::kCounter, cpu);
  }
  if (const int fds = OpenDescriptors(); fds >= 0) {
    WriteSingle(out, "process_open_fds", "Number of open file descriptors.", Type::kGauge, fds);
  }
  if (rlimit lim{}; getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    WriteSingle(out, "process_max_fds", "Maximum number of open file descriptors.", Type::kGauge,
                static_cast<double>(lim.rlim_cur));
  }
  if (f.size() > 21) {
    WriteSingle(out, "process_virtual_memory_bytes", "Virtual memory size in bytes.", Type::kGauge,
                std::strtod(f[20].c_str(), nullptr));
    // The kernel gives the resident size in pages, while the virtual size above is already in
    // bytes. 1000 pages of 4096 bytes make 4096000.
    WriteSingle(out, "process_resident_memory_bytes", "Resident memory size in bytes.",
                Type::kGauge,
                std::strtod(f[21].c_str(), nullptr) * static_cast<double>(sysconf(_SC_PAGESIZE)));
    // The start is given in ticks after boot, so it needs the boot time to become a date: boot at
    // 1000 and 5000 ticks at 100 per second give 1050.
    if (const double boot = BootTime(); boot >= 0 && ticks > 0) {
      WriteSingle(out, "process_start_time_seconds",
                  "Start time of the process since unix epoch in seconds.", Type::kGauge,
                  boot + std::strtod(f[19].c_str(), nullptr) / ticks);
    }
  }
}

void WriteDroppedErrors(std::string& out) {
  // The family is announced even before its first series, so an operator sees it exists and can
  // alert on it; each `what` appears once an error of that kind was dropped.
  const auto counts = base::DroppedErrorCounts();
  out += "# HELP dropped_errors_total Failures that lost state with nobody left to answer\n";
  out += "# TYPE dropped_errors_total counter\n";
  for (const auto& [what, n] : counts) {
    // The kinds come from outside this code, so they are escaped; a quote in one would otherwise
    // end the label early.
    out +=
        "dropped_errors_total{what=\"" + EscapeLabelValue(what) + "\"} " + std::to_string(n) + "\n";
  }
}

void WriteBrokenInvariants(std::string& out) {
  out += "# HELP broken_invariants_total Statements the code relies on that did not hold\n";
  out += "# TYPE broken_invariants_total counter\n";
  // Read at scrape time from counters kept elsewhere, so a kind shows up without being registered
  // here.
  for (const auto& [what, n] : base::BrokenInvariantCounts()) {
    out += "broken_invariants_total{what=\"" + EscapeLabelValue(what) + "\"} " + std::to_string(n) +
           "\n";
  }
}

void WriteUndeliveredReplies(std::string& out) {
  out +=
      "# HELP undelivered_replies_total Replies and refusals whose peer left or stopped reading\n";
  out += "# TYPE undelivered_replies_total counter\n";
  for (const auto& [what, n] : net::UndeliveredCounts()) {
    out += "undelivered_replies_total{what=\"" + EscapeLabelValue(what) + "\"} " +
           std::to_string(n) + "\n";
  }
}

Collectors& Default() {
  // The first caller builds the instance, and the language makes that safe between threads. Code
  // that runs during exit can still count events, since no destructor takes it away.
  static Collectors* collectors = new Collectors();  // never destroyed: used until exit
  return *collectors;
}

void Init(const base::Clock& clock) { Default().Init(clock); }
void SetContainerHealth(std::string_view container, std::string_view image,
                        std::string_view health) {
  Default().SetContainerHealth(container, image, health);
}
void SetContainerCount(std::string_view status, int64_t count) {
  Default().SetContainerCount(status, count);
}
void SetConnectionCount(std::function<size_t()> count) {
  Default().SetConnectionCount(std::move(count));
}
void SetAccounts(Collectors::AccountSource source) { Default().SetAccounts(std::move(source)); }

}  // namespace vt::metrics
