#include "config/setting_parsers.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/strings.h"
#include "text/url.h"

namespace vt::config {
namespace {

base::Error Invalid(std::string message) { return base::InvalidArgument(std::move(message)); }

bool IsPrintable(std::string_view s) {
  return s.find_first_of(std::string_view("\0\r\n", 3)) == std::string_view::npos;
}

bool IsQuoteMark(char c) { return c == '"' || c == '\''; }

// True when the environment file would give the text back unchanged: the loader trims values
// and strips quote characters from both ends.
bool ReadsBack(std::string_view s) {
  if (s.empty()) return true;
  return !IsQuoteMark(s.front()) && !IsQuoteMark(s.back()) && base::TrimSpace(s).size() == s.size();
}

base::Error QuoteError(std::string_view key) {
  return Invalid(fmt::format("{} must not begin or end with a quote or white space", key));
}

base::Result<std::string> StringValue(std::string_view key, const base::Json& value) {
  if (!value.is_string()) return Invalid(fmt::format("{} must be a string", key));
  return value.get<std::string>();
}

// A URL as the node's HTTP client reads it, with the scheme in lower case; nothing when it is
// not an absolute URL with a host.
std::optional<text::URLParts> AbsoluteURL(std::string_view text) {
  auto u = text::ParseURL(text);
  if (!u || u->scheme.empty() || u->host.empty()) return std::nullopt;
  u->scheme = base::AsciiLower(u->scheme);
  return std::move(*u);
}

bool HasExtras(const text::URLParts& u) {
  return !u.user.empty() || !u.password.empty() || !u.query.empty() || !u.fragment.empty();
}

// Canonical "scheme://host[:port]" of one origin entry (already trimmed of blanks and slashes),
// taken apart as a browser's Origin header names it: a percent-encoded or numeric host in the
// form it is sent.
base::Result<std::string> CanonicalOrigin(const std::string& entry) {
  const auto u = AbsoluteURL(entry);
  if (!u) return Invalid(fmt::format("invalid CORS origin: {}", entry));
  if (u->scheme != "https" && u->scheme != "http") {
    return Invalid(fmt::format("invalid CORS origin scheme: {}", u->scheme));
  }
  if (HasExtras(*u) || u->path != "/") {
    return Invalid("CORS origin must not include path, query, credentials, or fragment");
  }
  std::string origin = u->scheme + "://" + base::AsciiLower(u->host);
  if (!u->port.empty()) {
    long long port = 0;
    if (!base::ParseInt64(u->port, &port) || port > 65535) {
      return Invalid(fmt::format("invalid CORS origin: {}", entry));
    }
    const long long default_port = u->scheme == "https" ? 443 : 80;
    if (port != default_port) origin += fmt::format(":{}", port);
  }
  if (!ReadsBack(origin)) return QuoteError("cors_allowed_origins");
  return origin;
}

}  // namespace

base::Result<double> ParseFloatSetting(std::string_view key, const base::Json& value) {
  if (!value.is_number()) return Invalid(fmt::format("{} must be a number", key));
  return value.get<double>();
}

base::Result<int64_t> ParseRetentionSetting(std::string_view key, const base::Json& value,
                                            int64_t max, int64_t min) {
  VT_ASSIGN_OR_RETURN(const double d, ParseFloatSetting(key, value));
  auto range = [&] { return Invalid(fmt::format("{} must be between {} and {}", key, min, max)); };
  if (value.is_number_unsigned()) {
    const auto u = value.get<uint64_t>();
    if (u > static_cast<uint64_t>(max) || u < static_cast<uint64_t>(min)) return range();
    return static_cast<int64_t>(u);
  }
  if (value.is_number_integer()) {
    const auto v = value.get<int64_t>();
    if (v < min || v > max) return range();
    return v;
  }
  if (!std::isfinite(d) || d != std::trunc(d)) {
    return Invalid(fmt::format("{} must be an integer", key));
  }
  if (d < static_cast<double>(min) || d > static_cast<double>(max)) return range();
  return static_cast<int64_t>(d);
}

base::Result<bool> ParseBoolSetting(std::string_view key, const base::Json& value) {
  if (!value.is_boolean()) return Invalid(fmt::format("{} must be a boolean", key));
  return value.get<bool>();
}

base::Result<std::string> ParsePrintableSetting(std::string_view key, const base::Json& value,
                                                size_t max, bool allow_empty) {
  VT_ASSIGN_OR_RETURN(const std::string raw, StringValue(key, value));
  const std::string s(base::TrimSpace(raw));
  if (s.empty()) {
    if (allow_empty) return s;
    return Invalid(fmt::format("{} is required", key));
  }
  if (s.size() > max || !IsPrintable(s)) {
    return Invalid(fmt::format("{} must be 1-{} printable characters", key, max));
  }
  if (!ReadsBack(s)) return QuoteError(key);
  return s;
}

base::Result<std::string> ParseSecretSetting(std::string_view key, const base::Json& value,
                                             size_t max) {
  VT_ASSIGN_OR_RETURN(const std::string raw, StringValue(key, value));
  const std::string s(base::TrimSpace(raw));
  if (s.size() > max || !IsPrintable(s) || !ReadsBack(s)) {
    return Invalid(fmt::format("{} contains unsupported characters", key));
  }
  return s;
}

base::Result<std::string> ParseTextSetting(std::string_view key, const base::Json& value) {
  VT_ASSIGN_OR_RETURN(const std::string raw, StringValue(key, value));
  const std::string s(base::TrimSpace(raw));
  if (!IsPrintable(s)) {
    return Invalid(fmt::format("{} contains unsupported control characters", key));
  }
  if (!ReadsBack(s)) return QuoteError(key);
  return s;
}

base::Result<std::string> ParseDirectorySetting(std::string_view key, const base::Json& value) {
  VT_ASSIGN_OR_RETURN(const std::string s, StringValue(key, value));
  if (s.empty()) return Invalid(fmt::format("{} is required", key));
  if (!IsPrintable(s)) {
    return Invalid(fmt::format("{} contains unsupported control characters", key));
  }
  if (base::Contains(s, "..")) return Invalid(fmt::format("{} contains path traversal (..)", key));
  if (s.front() != '/') return Invalid(fmt::format("{} must be an absolute path", key));
  if (!ReadsBack(s)) return QuoteError(key);
  return s;
}

base::Result<std::string> ParseMTLSModeSetting(const base::Json& value) {
  if (value.is_string()) {
    const std::string s(base::TrimSpace(value.get_ref<const std::string&>()));
    if (s == "disabled" || s == "optional" || s == "required") return s;
  }
  return Invalid("mtls_mode must be disabled|optional|required");
}

base::Result<std::string> ParsePassphraseSetting(const base::Json& value) {
  constexpr std::string_view kKey = "backup_encryption_passphrase";
  VT_ASSIGN_OR_RETURN(std::string s,
                      ParseSecretSetting(kKey, value, std::numeric_limits<size_t>::max()));
  if (!s.empty() && s.size() < 8) {
    return Invalid(fmt::format("{} must be at least 8 characters", kKey));
  }
  return s;
}

base::Result<std::string> NormalizeCORSOrigins(const base::Json& value) {
  std::vector<std::string> entries;
  if (value.is_array()) {
    for (const auto& e : value) {
      if (!e.is_string()) return Invalid("cors_allowed_origins entries must be strings");
    }
    for (const auto& e : value) entries.push_back(e.get<std::string>());
  } else if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (base::TrimSpace(text).empty()) return std::string();
    entries = base::Split(text, ',');
  } else {
    return Invalid("cors_allowed_origins must be a string or string array");
  }

  std::vector<std::string> origins;
  for (const auto& raw : entries) {
    std::string_view trimmed = base::TrimSpace(raw);
    while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
    if (trimmed.empty()) continue;
    const std::string entry(trimmed);
    if (entry == "*") {
      return Invalid("cors_allowed_origins cannot use wildcard when credentials are enabled");
    }
    // The origins are stored joined by commas, so an entry of a list that holds one would read
    // back as other origins.
    if (!IsPrintable(entry) || base::Contains(entry, ",")) {
      return Invalid(fmt::format("invalid CORS origin: {}", entry));
    }
    VT_ASSIGN_OR_RETURN(std::string origin, CanonicalOrigin(entry));
    bool seen = false;
    for (const auto& o : origins) seen = seen || o == origin;
    if (!seen) origins.push_back(std::move(origin));
  }
  return base::Join(origins, ",");
}

base::Result<std::string> NormalizeMeshCoordinatorURL(const base::Json& value) {
  constexpr std::string_view kKey = "mesh_coordinator_url";
  VT_ASSIGN_OR_RETURN(std::string s, ParsePrintableSetting(kKey, value, 512, true));
  if (s.empty()) return s;
  // Read as the mesh ingress client reads it when it sends.
  const auto u = AbsoluteURL(s);
  if (!u) return Invalid("mesh_coordinator_url must be an absolute http(s) URL");
  if (u->scheme != "http" && u->scheme != "https") {
    return Invalid("mesh_coordinator_url must use http or https");
  }
  if (HasExtras(*u)) {
    return Invalid("mesh_coordinator_url must not include credentials, query, or fragment");
  }
  while (!s.empty() && s.back() == '/') s.pop_back();
  if (!ReadsBack(s)) return QuoteError(kKey);
  return s;
}

base::Result<std::string> NormalizeMeshAddressFamilySetting(const base::Json& value) {
  VT_ASSIGN_OR_RETURN(const std::string s,
                      ParsePrintableSetting("mesh_ingress_address_family", value, 16, true));
  const std::string family = base::AsciiLower(s);
  if (family.empty()) return std::string("auto");
  if (family == "auto" || family == "ipv4" || family == "ipv6") return family;
  return Invalid("mesh_ingress_address_family must be auto, ipv4, or ipv6");
}

std::vector<std::string> MeshIngressMissingConfig(const Config& cfg) {
  std::vector<std::string> missing;
  if (base::TrimSpace(cfg.mesh_coordinator_url).empty()) missing.emplace_back("coordinator URL");
  if (base::TrimSpace(cfg.mesh_coordinator_api_token).empty()) missing.emplace_back("API token");
  if (base::TrimSpace(cfg.mesh_peer_id).empty()) missing.emplace_back("peer ID");
  return missing;
}

base::Status ValidateMeshIngressSettings(Config* cfg) {
  if (cfg == nullptr) return base::Ok();
  if (base::TrimSpace(cfg->mesh_ingress_service_name_prefix).empty()) {
    cfg->mesh_ingress_service_name_prefix = std::string(kDefaultMeshServicePrefix);
  }
  if (cfg->mesh_ingress_address_family.empty()) cfg->mesh_ingress_address_family = "auto";
  if (!cfg->mesh_ingress_enabled) return base::Ok();
  const auto missing = MeshIngressMissingConfig(*cfg);
  if (!missing.empty()) {
    return Invalid(fmt::format("mesh ingress cannot be enabled until {} configured",
                               base::Join(missing, ", ")));
  }
  VT_TRY(NormalizeMeshCoordinatorURL(base::Json(cfg->mesh_coordinator_url)));
  return base::Ok();
}

base::Status ValidateProjectDefaults(const Config& c) {
  const int64_t start = c.project_port_start < 1 ? 18000 : c.project_port_start;
  const int64_t end = c.project_port_end < 1 ? 18999 : c.project_port_end;
  if (end < start || start < 1024 || end > 65535) {
    return base::InvalidArgument(fmt::format("project port range {}-{} is invalid", start, end));
  }
  if (!(c.project_default_cpu >= 0) || !std::isfinite(c.project_default_cpu)) {
    return base::InvalidArgument("project default CPU limit must be non-negative");
  }
  if (c.project_default_memory_mb < 0) {
    return base::InvalidArgument("project default memory limit must be non-negative");
  }
  return base::Ok();
}

}  // namespace vt::config
