/*
 * Joins the FTP server, its account endpoints and a one-time clean-up thread into one part of the
 * node. NewPart turns the configuration into server options; constructing the part then starts the
 * sweep, listens and starts serving, in that order, and Stop closes the server and ends the sweep.
 * A failure to listen or start is only logged, so the part still exists with its routes and health
 * entry.
 */
#include "ftp/part.h"

#include <fmt/format.h>

#include <thread>

#include "base/file_names.h"
#include "base/log.h"
#include "base/thread.h"
#include "ftp/handlers.h"
#include "ftp/session.h"

namespace vt::ftp {
namespace {

class FTPPart final : public module::Part {
 public:
  FTPPart(ServerOptions options, FTPDeps deps)
      : server_(std::move(options), deps.store, deps.login), handler_(deps.store, &server_) {
    // No upload of this run has begun yet, so every temporary older than now is a leftover.
    // When no thread can be had the sweep is skipped (and counted); the server still starts.
    auto sweep = base::StartThread(
        "ftp sweep",
        [dir = server_.options().home_dir, started = base::Time::Now()](std::stop_token stop) {
          // Works on copies captured before the server listens, so the thread touches no member of
          // the part.
          const int n = base::SweepNodeTemporaries(dir, base::TemporaryScope::kSiteRoot, started,
                                                   std::move(stop));
          if (n > 0) {
            base::Logf("[ftp] removed {} temporary file(s) left by an interrupted upload", n);
          }
        });
    if (sweep) sweep_ = std::move(*sweep);
    if (auto listening = server_.Listen(); !listening) {
      base::Logf("[vantrell] ftp server error: {}", listening.error().message());
      return;
    }
    if (auto started = server_.Start(); !started) {
      base::Logf("[vantrell] ftp server error: {}", started.error().message());
    }
  }
  ~FTPPart() override { Stop(); }

  std::string_view Name() const override { return "ftp server"; }
  void RegisterRoutes(module::RouteRegistrar& routes) override {
    ftp::RegisterRoutes(routes, handler_);
  }
  void AddHealth(std::vector<module::HealthEntry>& out) override {
    module::HealthEntry e{.name = "ftp", .status = "ok"};
    if (auto st = server_.HealthCheck(); !st) {
      e.status = "degraded";
      e.error = st.error().message();
      e.degraded = true;
    }
    out.push_back(std::move(e));
  }
  void AddAccounts(std::vector<std::pair<std::string, net::AccountCounters>>& out) override {
    net::AccountCounters c = server_.account().counters();
    // Refused ports are counted by the passive pool, so the figure is added to this copy of the
    // account's counters.
    c.refused_passive_ports = server_.passive().refused();
    out.emplace_back("ftp", c);
  }
  // The destructor calls this again after an explicit Stop; the joinable check lets the second
  // pass skip the thread that is already joined.
  void Stop() override {
    server_.Close();
    sweep_.request_stop();
    if (sweep_.joinable()) sweep_.join();
  }

 private:
  Server server_;  // serves on a task of its own until Stop
  // Declared after server_, because it is built with that member's address.
  Handler handler_;
  std::jthread sweep_;  // the start-up sweep of interrupted uploads
};

}  // namespace

std::unique_ptr<module::Part> NewPart(const config::Config& cfg, const std::string& bind_host,
                                      FTPDeps deps) {
  ServerOptions o;
  o.address = bind_host.find(':') != std::string::npos ? fmt::format("[{}]:{}", bind_host, kPort)
                                                       : fmt::format("{}:{}", bind_host, kPort);
  o.home_dir = cfg.ftp_home_dir;
  // A start of zero or an end below the start leaves the range that ServerOptions begins with.
  if (cfg.ftp_passive_start > 0 && cfg.ftp_passive_end >= cfg.ftp_passive_start) {
    o.passive_start = static_cast<int>(cfg.ftp_passive_start);
    o.passive_end = static_cast<int>(cfg.ftp_passive_end);
  }
  if (!cfg.cert_dir.empty()) {
    o.cert_file = cfg.cert_dir + "/mesh.crt";
    o.key_file = cfg.cert_dir + "/mesh.key";
  }
  return std::make_unique<FTPPart>(std::move(o), deps);
}

}  // namespace vt::ftp
