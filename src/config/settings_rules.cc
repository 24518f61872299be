/*
 * Settings updates run through one table that pairs each accepted key with a function that parses
 * its JSON value and stores it in a configuration. ApplySettings first refuses a body with an
 * unknown key, then walks the table in its own order, each rule writing to the same working copy,
 * and checks the project and mesh groups once all values are in. A rule answers with an error, or
 * with whether it counts as a change, and those answers feed the flags returned with the copy.
 * SettingsDocument goes the other way and builds the readable view from a configuration without
 * using the table, so a new readable key needs an entry in both places.
 */
#include "config/settings_rules.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netdb.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/strings.h"
#include "config/setting_parsers.h"
#include "text/validation.h"

namespace vt::config {
namespace {

using base::Json;

// Result of one key: whether it counts as a change.
using ApplyFn = std::function<base::Result<bool>(const Json& v, Config& c, const SettingsEnv&)>;

// One row of the table. The key is a view, so it has to point at text that lives as long as the
// table, as the string literals in Rules() do.
struct Rule {
  std::string_view key;
  bool mesh;  // a mesh ingress setting: the client is rebuilt when one is applied
  ApplyFn apply;
};

base::Error InvalidSetting(std::string message) {
  return base::InvalidArgument(std::move(message));
}

// Builds the rule for a plain value: parse, then store in the given member. A failed parse returns
// before the assignment, so the member keeps its old value. Success reports true without comparing
// old and new, so sending the value already in force still counts as a change.
template <typename T, typename Parse>
ApplyFn Field(T Config::*field, Parse parse) {
  // Both captures are copies, because the returned function outlives this call inside the static
  // table.
  return [field, parse](const Json& v, Config& c, const SettingsEnv&) -> base::Result<bool> {
    VT_ASSIGN_OR_RETURN(T value, parse(v));
    c.*field = std::move(value);
    return true;
  };
}

ApplyFn Bool(std::string_view key, bool Config::*field) {
  return Field(field, [key](const Json& v) { return ParseBoolSetting(key, v); });
}

// The upper bound comes before the lower one, which defaults to 0: the arguments 86400, 5 accept 5
// to 86400, while a lone 3650 accepts 0 to 3650.
ApplyFn Int(std::string_view key, int64_t Config::*field, int64_t max, int64_t min = 0) {
  return Field(field,
               [key, max, min](const Json& v) { return ParseRetentionSetting(key, v, max, min); });
}

ApplyFn Text(std::string_view key, std::string Config::*field) {
  return Field(field, [key](const Json& v) { return ParseTextSetting(key, v); });
}

// The directory rule: the shared path check, then the load-time rule (absolute, no "..").
ApplyFn Directory(std::string_view key, std::string Config::*field) {
  return Field(field, [key](const Json& v) -> base::Result<std::string> {
    // get_ref throws on a value that is not a string, hence the test first. Other JSON types skip
    // this check and are left to ParseDirectorySetting.
    if (v.is_string()) VT_TRY(text::ValidatePath(v.get_ref<const std::string&>(), key));
    return ParseDirectorySetting(key, v);
  });
}

// Keeps a key known without letting it do anything. The value is not even looked at, so any JSON
// type passes and no change is reported.
ApplyFn Ignored() {
  return [](const Json&, Config&, const SettingsEnv&) -> base::Result<bool> { return false; };
}

bool IsIPAddress(const std::string& host) {
  // 16 bytes hold an IPv6 address, the larger of the two forms. The parsed bytes are dropped; the
  // return value 1 is what tells a valid address from malformed text.
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Blocks the calling thread until the system resolver answers. The hints leave the address family
// open, so an IPv4 or an IPv6 result will do.
bool SystemResolves(const std::string& host) {
  if (host.empty()) return false;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  // The list belongs to the caller and is freed here, since the return code alone carries the
  // answer.
  if (res != nullptr) freeaddrinfo(res);
  return rc == 0;
}

base::Result<bool> ApplyDNSMeshServer(const Json& v, Config& c, const SettingsEnv& env) {
  VT_ASSIGN_OR_RETURN(std::string text, ParseTextSetting("dns_mesh_server", v));
  if (!text.empty()) {
    // The host is what precedes the first colon. Found with std::find rather than
    // std::string::find, whose inlined memchr GCC 12 warns about here: after the value's move
    // out of its Result it cannot bound the string's size.
    const std::string host(text.begin(), std::find(text.begin(), text.end(), ':'));
    // Cheap tests first, so most values need no lookup.
    const bool ok = IsIPAddress(host) || text.find_first_of("abcdef") != std::string::npos ||
                    (env.resolves ? env.resolves(host) : SystemResolves(host));
    if (!ok) return InvalidSetting("dns_mesh_server must be host:port or ip:port");
  }
  c.dns_mesh_server = std::move(text);
  return true;
}

// How strictly a mode asks for client certificates; a text other than the three asks for none
// at the handshake.
int MTLSRank(std::string_view mode) {
  if (mode == "required") return 2;
  if (mode == "optional") return 1;
  return 0;
}

// Compares ranks, so an equal or looser mode is accepted: "disabled" under a "required" listener
// is 0 against 2 and passes, while "required" under an "optional" one is 2 against 1 and is
// refused.
base::Result<bool> ApplyMTLSMode(const Json& v, Config& c, const SettingsEnv& env) {
  VT_ASSIGN_OR_RETURN(std::string mode, ParseMTLSModeSetting(v));
  // A listener that does not ask for a certificate at the handshake can never hand the
  // per-request check a verified one, so a stricter mode would refuse every API request,
  // this endpoint included, until a restart.
  if (MTLSRank(mode) > MTLSRank(env.listener_mtls_mode)) {
    return InvalidSetting(fmt::format(
        "mtls_mode {} is stricter than the running listener's client-certificate mode ({}); "
        "set MORVEK_VANTRELL_MTLS_MODE in the environment file and restart",
        mode, env.listener_mtls_mode));
  }
  c.mtls_mode = std::move(mode);
  return true;
}

// The table is built on the first call and shared, unchanged, by later ones. Row order matters:
// each secret's row stands before its "_clear" row, so when both are sent the clearing runs last
// and wins. A key may differ from its member's name, as "ftp_home" and ftp_home_dir do.
const std::vector<Rule>& Rules() {
  static const std::vector<Rule> rules = {
      {"site_name", false,
       Field(&Config::site_name,
             [](const Json& v) -> base::Result<std::string> {
               VT_ASSIGN_OR_RETURN(std::string s, ParsePrintableSetting("site_name", v, 80, true));
               // Text that comes back empty from the parser is refused here, so an update cannot
               // blank the site name.
               if (s.empty()) return InvalidSetting("site_name must be 1-80 printable characters");
               return s;
             })},
      {"cors_allowed_origins", false,
       Field(&Config::cors_allowed_origins, [](const Json& v) { return NormalizeCORSOrigins(v); })},
      {"cookie_secure", false, Bool("cookie_secure", &Config::cookie_secure)},
      {"backup_retention_count", false,
       Int("backup_retention_count", &Config::backup_retention_count, 10000)},
      {"backup_retention_age", false,
       Int("backup_retention_age", &Config::backup_retention_age, 3650)},
      {"mesh_ingress_enabled", true, Bool("mesh_ingress_enabled", &Config::mesh_ingress_enabled)},
      {"mesh_coordinator_url", true,
       Field(&Config::mesh_coordinator_url,
             [](const Json& v) { return NormalizeMeshCoordinatorURL(v); })},
      {"mesh_peer_id", true,
       Field(&Config::mesh_peer_id,
             [](const Json& v) { return ParsePrintableSetting("mesh_peer_id", v, 128, true); })},
      {"mesh_ingress_address_family", true,
       Field(&Config::mesh_ingress_address_family,
             [](const Json& v) { return NormalizeMeshAddressFamilySetting(v); })},
      {"mesh_ingress_service_prefix", true,
       Field(&Config::mesh_ingress_service_name_prefix,
             [](const Json& v) {
               return ParsePrintableSetting("mesh_ingress_service_prefix", v, 80, false);
             })},
      {"mesh_coordinator_insecure_tls", true,
       Bool("mesh_coordinator_insecure_tls", &Config::mesh_coordinator_insecure_tls)},
      {"process_runtime_enabled", false,
       Bool("process_runtime_enabled", &Config::process_runtime_enabled)},
      {"dns_mesh_server", false, ApplyDNSMeshServer},
      {"dns_upstream", false, Text("dns_upstream", &Config::dns_upstream)},
      {"dns_mesh_suffixes", false, Text("dns_mesh_suffixes", &Config::dns_mesh_suffixes)},
      {"mtls_mode", false, ApplyMTLSMode},
      {"docker_allowed_registries", false,
       Text("docker_allowed_registries", &Config::docker_allowed_registries)},
      {"project_port_start", false, Int("project_port_start", &Config::project_port_start, 65535)},
      {"project_port_end", false, Int("project_port_end", &Config::project_port_end, 65535)},
      {"project_default_cpu", false,
       Field(&Config::project_default_cpu,
             [](const Json& v) { return ParseFloatSetting("project_default_cpu", v); })},
      {"project_default_memory_mb", false,
       Int("project_default_memory_mb", &Config::project_default_memory_mb, 1048576)},
      {"telemetry_interval_seconds", false,
       // The node raises a shorter interval to 5 s when it starts, so a saved one would not
       // be the one in force.
       Int("telemetry_interval_seconds", &Config::telemetry_interval_seconds, 86400, 5)},
      {"telemetry_retention_days", false,
       Int("telemetry_retention_days", &Config::telemetry_retention_days, 3650)},
      {"app_dir", false, Directory("app_dir", &Config::app_dir)},
      {"project_root_dir", false, Directory("project_root_dir", &Config::project_root_dir)},
      {"compose_dir", false, Directory("compose_dir", &Config::compose_dir)},
      {"docker_dir", false, Directory("docker_dir", &Config::docker_dir)},
      {"data_dir", false, Directory("data_dir", &Config::data_dir)},
      {"mail_dir", false, Directory("mail_dir", &Config::mail_dir)},
      {"cert_dir", false, Directory("cert_dir", &Config::cert_dir)},
      {"ftp_home", false, Directory("ftp_home", &Config::ftp_home_dir)},
      {"backup_encryption_passphrase", false,
       [](const Json& v, Config& c, const SettingsEnv&) -> base::Result<bool> {
         VT_ASSIGN_OR_RETURN(std::string p, ParsePassphraseSetting(v));
         if (p.empty()) return false;  // leaves the passphrase as it is
         c.backup_encryption_passphrase = std::move(p);
         return true;
       }},
      {"backup_encryption_passphrase_clear", false,
       [](const Json& v, Config& c, const SettingsEnv&) -> base::Result<bool> {
         if (!v.is_boolean() || !v.get<bool>()) return false;  // anything but true is ignored
         // Runs after the row that sets the passphrase, so a new one sent in the same body is
         // dropped as well.
         c.backup_encryption_passphrase.clear();
         return true;
       }},
      {"mesh_api_token", true,
       [](const Json& v, Config& c, const SettingsEnv&) -> base::Result<bool> {
         VT_ASSIGN_OR_RETURN(std::string t, ParseSecretSetting("mesh_api_token", v, 4096));
         // A value of blanks alone also ends up here as empty. Returning false keeps the mesh
         // client from being rebuilt for nothing.
         if (t.empty()) return false;  // leaves the token as it is
         c.mesh_coordinator_api_token = std::move(t);
         return true;
       }},
      {"mesh_api_token_clear", true,
       [](const Json& v, Config& c, const SettingsEnv&) -> base::Result<bool> {
         // Stricter than the passphrase's counterpart: a value such as "yes" is an error here, not
         // ignored.
         VT_ASSIGN_OR_RETURN(const bool clear, ParseBoolSetting("mesh_api_token_clear", v));
         if (!clear) return false;
         c.mesh_coordinator_api_token.clear();
         return true;
       }},
      {"port", false, Ignored()},
      {"ftp_passive_start", false, Ignored()},
      {"ftp_passive_end", false, Ignored()},
  };
  return rules;
}

// The prefix also matches project_root_dir, so changing that directory runs the project defaults
// check too.
bool IsProjectKey(std::string_view key) { return base::StartsWith(key, "project_"); }

}  // namespace

// Values are gathered in a std::map, which sorts them by key, so the order of the assignments
// below has no effect on the result.
Json SettingsDocument(const Config& c) {
  std::map<std::string, Json> m;
  m["site_name"] = c.site_name;
  m["cors_allowed_origins"] = c.cors_allowed_origins;
  m["cookie_secure"] = c.cookie_secure;
  m["backup_retention_count"] = c.backup_retention_count;
  m["backup_retention_age"] = c.backup_retention_age;
  m["mesh_ingress_enabled"] = c.mesh_ingress_enabled;
  m["mesh_coordinator_url"] = c.mesh_coordinator_url;
  m["mesh_peer_id"] = c.mesh_peer_id;
  m["mesh_ingress_address_family"] = c.mesh_ingress_address_family;
  m["mesh_ingress_service_prefix"] = c.mesh_ingress_service_name_prefix;
  m["mesh_coordinator_insecure_tls"] = c.mesh_coordinator_insecure_tls;
  m["process_runtime_enabled"] = c.process_runtime_enabled;
  m["dns_mesh_server"] = c.dns_mesh_server;
  m["dns_upstream"] = c.dns_upstream;
  m["dns_mesh_suffixes"] = c.dns_mesh_suffixes;
  m["mtls_mode"] = c.mtls_mode;
  m["docker_allowed_registries"] = c.docker_allowed_registries;
  m["project_port_start"] = c.project_port_start;
  m["project_port_end"] = c.project_port_end;
  m["project_default_cpu"] = c.project_default_cpu;
  m["project_default_memory_mb"] = c.project_default_memory_mb;
  m["telemetry_interval_seconds"] = c.telemetry_interval_seconds;
  m["telemetry_retention_days"] = c.telemetry_retention_days;
  m["app_dir"] = c.app_dir;
  m["project_root_dir"] = c.project_root_dir;
  m["compose_dir"] = c.compose_dir;
  m["docker_dir"] = c.docker_dir;
  m["data_dir"] = c.data_dir;
  m["mail_dir"] = c.mail_dir;
  m["cert_dir"] = c.cert_dir;
  m["ftp_home"] = c.ftp_home_dir;
  // A passphrase of white space alone is reported as not set; the token below follows the same
  // rule.
  m["backup_encryption_passphrase_set"] = !base::TrimSpace(c.backup_encryption_passphrase).empty();
  m["mesh_api_token_set"] = !base::TrimSpace(c.mesh_coordinator_api_token).empty();
  m["port"] = c.port;
  m["ftp_passive_start"] = c.ftp_passive_start;
  m["ftp_passive_end"] = c.ftp_passive_end;
  // A fixed list that does not come from the configuration. Its key has no rule, so an update that
  // sends it back is refused as unknown.
  m["mesh_ingress_required_scopes"] =
      Json::array({"ingress:read", "ingress:write", "ingress:delete"});
  Json doc = Json::object();
  // Copies in the map's ascending order; the values are moved out, and the map is not read again.
  for (auto& [k, v] : m) doc[k] = std::move(v);
  return doc;
}

// All or nothing: `current` is never written, and an error at any step discards the working copy.
// An empty object passes and returns an equal record with both flags false.
base::Result<SettingsChange> ApplySettings(const Config& current, const Json& body,
                                           const SettingsEnv& env) {
  if (!body.is_object()) return InvalidSetting("settings payload must be an object");
  const auto& rules = Rules();
  // Names are checked in a pass of their own, so an unknown key is reported even when another
  // value in the body is bad too.
  for (const auto& [key, value] : body.items()) {
    bool known = false;
    for (const Rule& rule : rules) known = known || rule.key == key;
    if (!known) return InvalidSetting("unknown setting: " + key);
  }

  SettingsChange change{.next = current};
  bool project_key = false;
  // Walking the table, not the body, makes the outcome independent of the order in which the
  // client wrote its members. With two bad values, the one whose row comes first is reported.
  for (const Rule& rule : rules) {
    auto it = body.find(std::string(rule.key));
    if (it == body.end()) continue;
    VT_ASSIGN_OR_RETURN(const bool changed, rule.apply(*it, change.next, env));
    change.changed = change.changed || changed;
    // The row's mesh mark counts only together with a real change: "mesh_api_token_clear": false
    // leaves the flag as it was.
    change.mesh_changed = change.mesh_changed || (changed && rule.mesh);
    project_key = project_key || IsProjectKey(rule.key);
  }
  // The rules the loader applies at start-up, so no accepted value can stop the next start.
  if (project_key) VT_TRY(ValidateProjectDefaults(change.next));
  // Runs only after a mesh change, so incomplete mesh settings do not block an unrelated save. The
  // record is passed by pointer, which lets the check write to it.
  if (change.mesh_changed) VT_TRY(ValidateMeshIngressSettings(&change.next));
  return change;
}

}  // namespace vt::config
