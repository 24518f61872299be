// The node's entry point: reads the command line, loads and checks the configuration, opens the
// store, creates the first administrator on first boot, prepares the certificates, builds the
// control API server and hands the process to its listener until the orderly shutdown. Every
// step runs once, in this order, on this thread; a failed step ends the process with a fatal
// line naming it (status 1).

#include <fmt/format.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "auth/service.h"
#include "base/clock.h"
#include "base/cpus.h"
#include "base/dropped.h"
#include "base/file_names.h"
#include "base/files.h"
#include "base/log.h"
#include "base/strings.h"
#include "config/bind_host.h"
#include "config/config.h"
#include "gateway/startup_tls.h"
#include "gateway/status.h"
#include "ops/log_rotate.h"
#include "server/server.h"
#include "server/startup.h"
#include "store/store.h"
#include "store/users.h"

namespace {

using vt::base::Fatal;

void PrintUsage(const char* program) {
  std::fprintf(stderr, "Usage of %s:\n  -version\n    \tprint version and exit\n", program);
}

// The words a boolean flag takes: 1, t, T, true, TRUE, True for yes and 0, f, F, false, FALSE,
// False for no.
bool ParseBoolFlag(std::string_view v, bool* out) {
  for (std::string_view t : {"1", "t", "T", "true", "TRUE", "True"}) {
    if (v == t) return *out = true, true;
  }
  for (std::string_view f : {"0", "f", "F", "false", "FALSE", "False"}) {
    if (v == f) return *out = false, true;
  }
  return false;
}

// The command line: one boolean flag, -version (one or two dashes, optionally =value). -h and
// -help print the usage and end with 0; anything else unknown ends with 2. Arguments after the
// flags are ignored. Returns the exit status to end with, or -1 to go on.
int ParseCommandLine(int argc, char** argv, bool* version) {
  const char* program = argc > 0 ? argv[0] : "vantrell";
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.size() < 2 || arg[0] != '-') break;
    if (arg == "--") break;
    std::string_view name = arg.substr(arg[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      std::fprintf(stderr, "bad flag syntax: %s\n", argv[i]);
      PrintUsage(program);
      return 2;
    }
    std::string_view value;
    bool has_value = false;
    if (const size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      has_value = true;
    }
    if (name == "version") {
      if (!has_value) {
        *version = true;
      } else if (!ParseBoolFlag(value, version)) {
        std::fprintf(stderr, "invalid boolean value \"%.*s\" for -version: parse error\n",
                     static_cast<int>(value.size()), value.data());
        PrintUsage(program);
        return 2;
      }
      continue;
    }
    if (name == "h" || name == "help") {
      PrintUsage(program);
      return 0;
    }
    std::fprintf(stderr, "flag provided but not defined: -%.*s\n", static_cast<int>(name.size()),
                 name.data());
    PrintUsage(program);
    return 2;
  }
  return -1;
}

// The directory part of `path` ("." for a bare name).
std::string DirOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Removes the temporary files a killed or crashed earlier run left in the node's own state
// directories. Nothing of this run writes yet, so every temporary older than now goes. The site
// roots (file manager, FTP) and the mail tree are swept by their parts, beside the start-up, as
// their trees may be large.
void SweepLeftoverTemporaries(const vt::config::Config& cfg) {
  namespace base = vt::base;
  struct Dir {
    std::string path;
    int depth;  // how far below it temporaries are written
  };
  const Dir dirs[] = {
      {cfg.data_dir, 2},  // outbound journal, process groups, first password, backups
      {cfg.db_path.empty() ? "" : DirOf(cfg.db_path), 0},
      {cfg.config_file.empty() ? "" : DirOf(cfg.config_file), 0},
      {cfg.compose_dir, 2},
      {cfg.cert_dir, 1},
      {cfg.management_tls_state_dir, 1},
      {vt::ops::PanelLogDir(cfg.log_dir), 2},  // panel log generations, cron job logs
  };
  const base::Time started = base::Time::Now();
  int removed = 0;
  for (const Dir& d : dirs) {
    if (d.path.empty()) continue;
    removed +=
        base::SweepNodeTemporaries(d.path, base::TemporaryScope::kNodeState, started, {}, d.depth);
  }
  if (removed > 0) {
    base::Logf("[startup] removed {} temporary file(s) left by an interrupted write", removed);
  }
}

vt::gateway::StartupTLSSettings TLSSettings(const vt::config::Config& c) {
  vt::gateway::StartupTLSSettings s;
  s.mesh_tls_auto = c.mesh_tls_auto;
  s.cert_dir = c.cert_dir;
  s.mesh_tls_hosts = c.mesh_tls_hosts;
  s.mesh_peer_id = c.mesh_peer_id;
  s.management_tls_enabled = c.management_tls_enabled;
  s.management_tls_state_dir = c.management_tls_state_dir;
  s.management_tls_hosts = c.management_tls_hosts;
  return s;
}

// Creates the first administrator. A generated password goes to a file of its own (mode 0600)
// before the account exists, so a failed write leaves no account whose password nobody knows;
// it never reaches a log or the terminal. Returns the banner's view of what happened.
vt::server::FirstBootInfo CreateFirstAdmin(const vt::config::Config& cfg, vt::auth::Service& auth) {
  vt::server::FirstBootInfo info;
  info.admin_username = cfg.admin_username;
  if (cfg.PasswordWasAutoGenerated()) {
    if (auto st = vt::base::MakeDirs(cfg.data_dir, 0750); !st) {
      Fatal(fmt::format("create admin: {}", st.error().message()));
    }
    info.password_file = cfg.data_dir + "/" + std::string(vt::server::kInitialPasswordFile);
    if (auto st = vt::base::WriteFileAtomic(info.password_file, cfg.admin_password + "\n", 0600);
        !st) {
      Fatal(fmt::format("create admin: write password file: {}", st.error().message()));
    }
  }
  auto created = auth.CreateAdmin(cfg.admin_username, cfg.admin_password);
  if (!created || !*created) {
    if (!info.password_file.empty()) unlink(info.password_file.c_str());
    info.password_file.clear();
  }
  if (!created) Fatal(fmt::format("create admin: {}", created.error().message()));
  info.admin_created = *created;
  if (*created) {
    vt::base::Logf("[setup] admin user '{}' created successfully", cfg.admin_username);
  }
  return info;
}

// Allocator settings, made before any thread starts.
//  - A heap arena per CPU the process may use (at least two), shared by all threads: about one
//    for each event loop's thread, so the loops do not contend for one. By default each new
//    thread may get an arena of its own, up to eight per CPU, and a burst of threads (each held
//    request hands its loop to a new one) leaves every arena it touched holding pages for good.
//  - Blocks of 128 KiB and more (transfer buffers, large request bodies) come from the system
//    and go back to it when freed: left to itself the allocator raises that threshold after
//    each such free, up to 32 MiB, and then keeps those blocks in its arenas.
void TuneAllocator() {
  const size_t cpus = vt::base::UsableCpus();
  (void)::mallopt(M_ARENA_MAX, static_cast<int>(std::max<size_t>(2, cpus)));
  (void)::mallopt(M_MMAP_THRESHOLD, 128 << 10);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vt;
  TuneAllocator();

  bool version = false;
  if (const int status = ParseCommandLine(argc, argv, &version); status >= 0) return status;
  if (version) {
    std::printf("morvek-vantrell %s (commit %s, built %s, %s)\n", VT_VERSION, VT_COMMIT,
                VT_BUILD_DATE, "gcc " __VERSION__);
    return 0;
  }

  auto loaded = config::Load();
  if (!loaded) Fatal(fmt::format("load config: {}", loaded.error().message()));
  config::Config cfg = std::move(*loaded);
  if (auto st = cfg.Validate(); !st)
    Fatal(fmt::format("validate config: {}", st.error().message()));

  auto bind_host = config::ResolveBindHost(cfg.bind_interface);
  if (!bind_host) {
    Fatal(fmt::format("resolve bind interface {}: {}", base::Quote(cfg.bind_interface),
                      bind_host.error().message()));
  }

  SweepLeftoverTemporaries(cfg);

  auto opened = store::Store::Open(cfg.db_path);
  if (!opened) Fatal(fmt::format("open store: {}", opened.error().message()));
  std::unique_ptr<store::Store> db = std::move(*opened);
  // A damaged file opens and answers simple queries, yet fails every request that reads a
  // damaged page: the node refuses to serve it at all.
  if (auto st = db->QuickCheck(); !st) {
    if (st.error().code() == base::ErrorCode::kFailedPrecondition) {
      Fatal(
          fmt::format("open store: the database file {} is damaged ({}); restore it from a backup",
                      cfg.db_path, st.error().message()));
    }
    Fatal(fmt::format("open store: quick check: {}", st.error().message()));
  }
  // Every password check of the node (panel, FTP, SMTP, IMAP) takes a slot of this one bound.
  auth::CheckBound password_checks;
  auth::Service auth(*db, base::RealClock::Get(), &password_checks);

  auto admins = store::CountAdmins(*db);
  if (!admins) Fatal(fmt::format("check admin count: {}", admins.error().message()));
  const bool first_boot = *admins == 0;
  server::FirstBootInfo boot;
  if (first_boot) boot = CreateFirstAdmin(cfg, auth);
  // The bootstrap password has served; the live configuration does not keep it.
  cfg.admin_password.clear();

  // IPv6 hosts in brackets, so the listener and the certificate host lists can split it.
  const std::string listen = config::JoinHostPort(*bind_host, cfg.port);
  const gateway::StartupTLSSettings tls = TLSSettings(cfg);
  const std::string hostname = gateway::MachineHostname();
  const base::Clock& clock = base::RealClock::Get();
  if (auto st = gateway::EnsureMeshProtocolTLS(tls, listen, clock, hostname); !st) {
    Fatal(fmt::format("setup mesh protocol TLS: {}", st.error().message()));
  }

  server::Server::SetBinaryVersion(VT_VERSION);
  auto srv = server::Server::New({.listen_address = listen,
                                  .auth = &auth,
                                  .store = db.get(),
                                  .cfg = std::make_shared<const config::Config>(cfg)});

  auto tracker = std::make_shared<gateway::Tracker>();
  auto cert = gateway::SetupManagementGatewayTLS(tls, listen, *tracker, clock, hostname);
  if (!cert) Fatal(fmt::format("setup management gateway TLS: {}", cert.error().message()));
  srv->SetManagementGatewayStatus(tracker);

  server::CheckPrivilegedPorts(cfg);
  if (first_boot) {
    boot.https = !cert->cert_path.empty() && !cert->key_path.empty();
    boot.bind_host = *bind_host;
    boot.port = cfg.port;
    std::fputs(server::FirstBootBanner(boot).c_str(), stdout);
    std::fflush(stdout);
  }

  if (auto st = srv->StartTLS(cert->cert_path, cert->key_path); !st) {
    std::fflush(stdout);
    std::fprintf(stderr, "server error: %s\n", st.error().message().c_str());
    return 1;
  }
  srv.reset();
  // An orderly shutdown on a signal has closed the store already, after the last of its users
  // stopped; it is closed here only when the listener ended another way.
  if (auto closed = db->Close(); !closed && !base::IsClosed(closed.error())) {
    base::DropError("store close at shutdown", closed);
  }
  return 0;
}
