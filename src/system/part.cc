/*
 * Answers the system routes out of a NodeView. Each handler asks the view's callbacks again on
 * every request, so a changed configuration, part health or mesh client shows without rebuilding
 * the part. Host figures come from the host readers and status objects from the panel builders;
 * the handlers gather the inputs and send JSON, except for the scrape, which sends plain text. The
 * part itself holds only the view and its start time, both const. Callbacks and pointers of the
 * view may be empty, but the clock is used unchecked and must be set.
 */
#include "system/part.h"

#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/strings.h"
#include "http/send.h"
#include "meshingress/client.h"
#include "metrics/metrics.h"
#include "ops/log_rotate.h"
#include "system/host.h"
#include "system/panel.h"
#include "text/sanitize.h"

namespace vt::system {
namespace {

using base::Json;
using module::ChainKind;

// Timeout handed to the mesh check, which runs inside the request handler while the caller waits.
constexpr auto kCheckDeadline = std::chrono::seconds(10);

// Clang defines __GNUC__ as well, so it must be tested first or a clang build would report itself
// as gcc.
std::string RuntimeVersion() {
#if defined(__clang__)
  return "clang " __clang_version__;
#elif defined(__GNUC__)
  return "gcc " __VERSION__;
#else
  return "unknown";
#endif
}

// Settled when compiling: it names the target of the build and asks nothing of the machine at run
// time.
std::string Arch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#else
  return "unknown";
#endif
}

std::string Hostname() {
  // gethostname may leave a name that it cuts short without a terminating zero. The zeroed buffer
  // and the length of one less guarantee one.
  char buf[256] = {0};
  if (gethostname(buf, sizeof(buf) - 1) != 0) return "";
  return buf;
}

// Cuts to whole units: 1572864 bytes (1.5 MiB) give 1.
uint64_t MiB(size_t bytes) { return bytes / 1048576; }

// Resident bytes of this process (VmRSS).
size_t ResidentBytes() {
  // A line "VmRSS:  2048 kB" is trimmed to "2048 kB", loses its unit and gives 2048 * 1024 =
  // 2097152 bytes. An unreadable file, a missing line or a figure that doesn't parse gives 0.
  auto text = base::ReadFile("/proc/self/status");
  if (!text) return 0;
  for (const std::string& l : base::Split(*text, '\n')) {
    if (base::StartsWith(l, "VmRSS:")) {
      long long kb = 0;
      std::string v(base::TrimSpace(std::string_view(l).substr(6)));
      if (base::EndsWith(v, " kB")) v.resize(v.size() - 3);
      if (base::ParseInt64(v, &kb)) return static_cast<size_t>(kb) * 1024;
    }
  }
  return 0;
}

class SystemPart final : public module::Part {
 public:
  // Uptime counts from the construction of this part, not from the start of the process.
  explicit SystemPart(NodeView view) : view_(std::move(view)), start_(view_.clock->Now()) {}

  std::string_view Name() const override { return "system endpoints"; }

  void RegisterRoutes(module::RouteRegistrar& routes) override {
    routes.Add("GET /metrics", ChainKind::kAdminOnly, "admin",
               [](http::ResponseWriter& w, http::Request&) { Scrape(w); });
    // Gives the read-only JSON routes one chain and one permission. The handlers keep a plain
    // pointer to this part, so it must live as long as the routes can be called.
    auto viewer = [&](const char* pattern,
                      void (SystemPart::*fn)(http::ResponseWriter&, http::Request&)) {
      routes.Add(pattern, ChainKind::kViewer, "view_system",
                 [this, fn](http::ResponseWriter& w, http::Request& r) { (this->*fn)(w, r); });
    };
    viewer("GET /api/v1/system/info", &SystemPart::Info);
    viewer("GET /api/v1/system/metrics", &SystemPart::Metrics);
    viewer("GET /api/v1/system/logs", &SystemPart::Logs);
    viewer("GET /api/v1/system/panel", &SystemPart::Panel);
    // The check creates and deletes a probe on the coordinator: administrators only, under the
    // mutation rate limit.
    routes.Add("GET /api/v1/system/mesh-ingress/check", ChainKind::kMutation, "manage_settings",
               [this](http::ResponseWriter& w, http::Request& r) { MeshCheck(w, r); });
  }

 private:
  static void Scrape(http::ResponseWriter& w) {
    const std::string text = metrics::Default().Scrape();
    w.header().Set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
    w.WriteHeader(200);
    w.Append(text);
  }

  // `docker_answers`, when given, tells whether the engine answered the Docker entry's ping.
  Built BuiltParts(bool* docker_answers = nullptr) const {
    Built b;
    // Calling an empty std::function throws, so each callback is tested first; without it the
    // flags stay false.
    if (view_.part_health) {
      for (const module::HealthEntry& e : view_.part_health()) {
        // Built and answering are different things: a docker entry whose status is neither "ok"
        // nor "unavailable" counts as built, yet docker_answers becomes false.
        const bool built = e.status != "unavailable";
        if (e.name == "docker") b.docker = built;
        if (e.name == "docker" && docker_answers != nullptr) *docker_answers = e.status == "ok";
        if (e.name == "smtp") b.smtp = built;
        if (e.name == "imap") b.imap = built;
        if (e.name == "ftp") b.ftp = built;
      }
    }
    if (view_.has_part) {
      b.stacks = view_.has_part("stack manager");
      b.backups = view_.has_part("backup manager");
      b.email = view_.has_part("mail stack");
    }
    return b;
  }

  // The shared pointer keeps the client alive for as long as the caller holds it. Null means there
  // is no mesh part or it has no client at present.
  std::shared_ptr<const meshingress::Client> MeshClient() const {
    return view_.mesh ? view_.mesh->current() : nullptr;
  }

  void Info(http::ResponseWriter& w, http::Request&) {
    bool docker_answers = false;
    Built b = BuiltParts(&docker_answers);
    // The Docker layer is available while its engine answers the health check's ping: a layer
    // built over an engine that has gone silent serves nothing.
    b.docker = docker_answers;
    Json data = Json::object();
    data["hostname"] = Hostname();
    data["runtime_version"] = RuntimeVersion();
    data["os"] = "linux";
    data["arch"] = Arch();
    data["num_cpu"] = UsableCPUs();
    data["num_threads"] = ProcessThreads();
    data["uptime"] = FormatUptime(view_.clock->Now() - start_);
    // The double braces make a JSON object with one key, such as {"available": true}.
    data["docker"] = {{"available", b.docker}};
    data["smtp"] = {{"available", b.smtp}};
    data["imap"] = {{"available", b.imap}};
    data["ftp"] = {{"available", b.ftp}};
    http::SendJSON(w, 200, data);
  }

  void Metrics(http::ResponseWriter& w, http::Request&) {
    // Heap figures of the C allocator: bytes in use, bytes it holds from the system, and the
    // process's resident memory. There is no garbage collector, so num_gc stays 0.
    const struct mallinfo2 mi = mallinfo2();
    Json memory = Json::object();
    // hblkhd, the bytes in separately mapped blocks, goes into both sums: uordblks and arena cover
    // only the ordinary heap, so large allocations would be missing without it.
    memory["alloc_mb"] = MiB(mi.uordblks + mi.hblkhd);
    memory["total_alloc_mb"] = MiB(mi.arena + mi.hblkhd);
    memory["sys_mb"] = MiB(ResidentBytes());
    memory["num_gc"] = 0;
    memory["heap_objects"] = static_cast<uint64_t>(mi.hblks);
    Json data = Json::object();
    data["memory"] = std::move(memory);
    data["cpu"] = {{"num_threads", ProcessThreads()}};
    data["disk"] = DiskMetrics();
    data["network"] = NetworkMetrics();
    http::SendJSON(w, 200, data);
  }

  void Logs(http::ResponseWriter& w, http::Request& r) {
    const size_t n = ParseLineCount(r.Query("lines"));
    const auto cfg = view_.config ? view_.config() : nullptr;
    const std::string path =
        ops::PanelLogDir(cfg ? cfg->log_dir : "") + "/" + std::string(ops::kPanelLogName);
    std::vector<std::string> lines;
    // Failing to read the log is not an HTTP error: the reply is still 200, with one line that
    // names the path, and count is then 1.
    if (auto tail = TailFile(path, n)) {
      // Lines that look like secret assignments are shown as "[redacted]".
      for (std::string& l : *tail) lines.push_back(text::RedactSecretLines(l));
    } else {
      lines.push_back("[no panel log file found at " + path + "]");
    }
    Json data = Json::object();
    // Must be taken before the next line moves the vector away.
    const size_t count = lines.size();
    data["lines"] = std::move(lines);
    data["count"] = count;
    http::SendJSON(w, 200, data);
  }

  // The result borrows cfg without owning it, so the caller must hold the configuration until the
  // document is built.
  PanelInputs Inputs(const config::Config* cfg) const {
    PanelInputs in;
    in.cfg = cfg;
    in.http_addr = view_.http_addr;
    in.tls_enabled = view_.tls_enabled && view_.tls_enabled();
    in.built = BuiltParts();
    in.mesh_client = MeshClient() != nullptr;
    in.version = view_.version;
    // Without a checker the optional stays empty, and the update object falls back to the version
    // above.
    if (view_.update_checker != nullptr) in.update = view_.update_checker->GetStatus();
    in.now = view_.clock->Now();
    return in;
  }

  void Panel(http::ResponseWriter& w, http::Request&) {
    // This local shared pointer keeps the configuration alive during the build, even if the
    // settings are replaced meanwhile.
    const auto cfg = view_.config ? view_.config() : nullptr;
    http::SendJSON(w, 200, BuildPanelStatus(Inputs(cfg.get())));
  }

  void MeshCheck(http::ResponseWriter& w, http::Request&) {
    const auto cfg = view_.config ? view_.config() : nullptr;
    // The check keeps the client it took even when the settings replace it meanwhile.
    const auto client = MeshClient();
    // Starts from the same object as the panel. Without a client it goes out with "checked" false;
    // otherwise the check overwrites "ready" and "reason" with what it found.
    Json data = MeshIngressStatusJSON(cfg.get(), client != nullptr);
    data["checked"] = false;
    if (client) {
      const meshingress::CheckResult result =
          client->Check(meshingress::Call::WithTimeout(kCheckDeadline));
      // Says that a check ran, not that it succeeded; the outcome is in the fields after it.
      data["checked"] = true;
      data["ready"] = result.ready;
      data["reachable"] = result.reachable;
      data["authorized"] = result.authorized;
      data["check"] = meshingress::ToJSON(result);
      data["reason"] = result.message;
    }
    http::SendJSON(w, 200, data);
  }

  // Keep this above start_: members are initialized in the order they are declared, and start_
  // reads the clock through view_.
  const NodeView view_;
  const base::Time start_;
};

}  // namespace

std::unique_ptr<module::Part> NewPart(NodeView view) {
  return std::make_unique<SystemPart>(std::move(view));
}

}  // namespace vt::system
