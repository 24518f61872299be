// Members of Config declared in config/config.h: Validate and its helpers.
// Validate: the start-up checks, clamps and directory creation of the configuration.

#include <fmt/format.h>
#include <sys/stat.h>

#include <cmath>

#include "base/files.h"
#include "base/strings.h"
#include "config/config.h"
#include "config/setting_parsers.h"
#include "text/url.h"

namespace vt::config {
namespace {

base::Status CheckMeshIngress(const Config& c) {
  if (!c.mesh_ingress_enabled) return base::Ok();
  const std::string_view url = base::TrimSpace(c.mesh_coordinator_url);
  if (url.empty()) {
    return base::InvalidArgument("mesh ingress is enabled but coordinator URL is empty");
  }
  // Read as the mesh ingress client reads it when it sends.
  const auto parts = text::ParseURL(url);
  if (!parts || parts->scheme.empty() || parts->host.empty()) {
    return base::InvalidArgument("mesh coordinator URL must be an absolute http(s) URL");
  }
  const std::string scheme = base::AsciiLower(parts->scheme);
  if (scheme != "http" && scheme != "https") {
    return base::InvalidArgument("mesh coordinator URL must use http or https");
  }
  if (base::TrimSpace(c.mesh_coordinator_api_token).empty()) {
    return base::InvalidArgument("mesh ingress is enabled but API token is empty");
  }
  if (base::TrimSpace(c.mesh_peer_id).empty()) {
    return base::InvalidArgument("mesh ingress is enabled but peer ID is empty");
  }
  return base::Ok();
}

// The CORS check echoes an allowed origin and sends credentials with it, so a wildcard or the
// "null" origin (sandboxed frames, file pages) would open the API to any page.
base::Status CheckCORSOrigins(const Config& c) {
  for (const auto& entry : base::Split(c.cors_allowed_origins, ',')) {
    const std::string_view e = base::TrimSpace(entry);
    if (e == "*") {
      return base::InvalidArgument(
          "CORS allowed origins cannot use wildcard when credentials are enabled");
    }
    if (e == "null") {
      return base::InvalidArgument("CORS allowed origins cannot include the null origin");
    }
  }
  return base::Ok();
}

base::Status CheckPathRule(std::string_view name, const std::string& value) {
  if (base::Contains(value, "..")) {
    return base::InvalidArgument(fmt::format("{} contains path traversal (..): {}", name, value));
  }
  if (value.empty() || value.front() != '/') {
    return base::InvalidArgument(fmt::format("{} must be an absolute path: {}", name, value));
  }
  return base::Ok();
}

}  // namespace

base::Status Config::Validate() {
  VT_TRY(CheckWritable());
  if (port < 1 || port > 65535) {
    return base::InvalidArgument(fmt::format("port {} out of range (1-65535)", port));
  }
  if (admin_password.size() < 8) {
    return base::InvalidArgument("admin password must be at least 8 characters");
  }
  if (ftp_passive_start < 1024 || ftp_passive_end > 65535 || ftp_passive_end < ftp_passive_start) {
    return base::InvalidArgument(
        fmt::format("FTP passive port range {}-{} is invalid", ftp_passive_start, ftp_passive_end));
  }
  if (telemetry_interval_seconds < 5) telemetry_interval_seconds = 5;
  if (telemetry_retention_days < 1) telemetry_retention_days = 1;
  if (update_check_interval_seconds < 60) update_check_interval_seconds = 60;
  if (project_port_start < 1) project_port_start = 18000;
  if (project_port_end < 1) project_port_end = 18999;
  VT_TRY(ValidateProjectDefaults(*this));

  mesh_ingress_address_family = base::AsciiLower(base::TrimSpace(mesh_ingress_address_family));
  const std::string& family = mesh_ingress_address_family;
  if (!family.empty() && family != "auto" && family != "ipv4" && family != "ipv6") {
    return base::InvalidArgument("mesh ingress address family must be one of auto, ipv4, or ipv6");
  }
  VT_TRY(CheckMeshIngress(*this));
  VT_TRY(CheckCORSOrigins(*this));

  const std::pair<std::string_view, const std::string*> dirs[] = {
      {"DataDir", &data_dir},
      {"CertDir", &cert_dir},
      {"LogDir", &log_dir},
      {"FTPHomeDir", &ftp_home_dir},
      {"MailDir", &mail_dir},
      {"AppDir", &app_dir},
      {"ComposeDir", &compose_dir},
      {"DockerDir", &docker_dir},
      {"ManagementTLSStateDir", &management_tls_state_dir},
      {"ProjectRootDir", &project_root_dir},
  };
  for (const auto& [name, dir] : dirs) VT_TRY(CheckPathRule(name, *dir));
  // Every check runs before the first directory is created, so a refused configuration leaves
  // nothing behind.
  VT_TRY(CheckPathRule("DBPath", db_path));
  for (const auto& [name, dir] : dirs) {
    const bool existed = base::FileExists(*dir);
    if (auto st = base::MakeDirs(*dir, 0750); !st) {
      return base::Wrap(st.error(), "cannot create directory " + *dir);
    }
    // Supervised services run in directories under these roots as the accounts that own those
    // directories (nobody for root's): each must be able to pass through the root to reach its
    // own directory, which keeps the others out by its own mode; none may list the root.
    if (!existed && (dir == &app_dir || dir == &project_root_dir)) ::chmod(dir->c_str(), 0711);
  }

  const std::string db_dir = db_path.substr(0, db_path.rfind('/'));
  if (auto st = base::MakeDirs(db_dir.empty() ? "/" : db_dir, 0750); !st) {
    return base::Wrap(st.error(), "cannot create database directory " + db_dir);
  }
  return base::Ok();
}

}  // namespace vt::config
