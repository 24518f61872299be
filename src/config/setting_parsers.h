// Parsers for the values of the settings update: each turns one untyped JSON value into the
// typed value of a Config field or into an error whose message is shown to the client, plus the
// checks over several fields. Besides each setting's own rule, every text of a setting that is
// written to the environment file must read back unchanged: texts holding NUL, CR or LF, or
// beginning or ending with a quote character or white space, are refused. Pure functions except
// ValidateMeshIngressSettings, which fills two defaults; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "config/config.h"

namespace vt::config {

// A JSON number: "%s must be a number".
base::Result<double> ParseFloatSetting(std::string_view key, const base::Json& value);
// A whole JSON number from min to max: "%s must be a number", "%s must be an integer",
// "%s must be between %d and %d".
base::Result<int64_t> ParseRetentionSetting(std::string_view key, const base::Json& value,
                                            int64_t max, int64_t min = 0);
// A JSON boolean: "%s must be a boolean".
base::Result<bool> ParseBoolSetting(std::string_view key, const base::Json& value);
// A JSON text, trimmed, at most max bytes without NUL, CR or LF: "%s must be a string",
// "%s is required" (empty when not allowed), "%s must be 1-%d printable characters".
base::Result<std::string> ParsePrintableSetting(std::string_view key, const base::Json& value,
                                                size_t max, bool allow_empty);
// A JSON text, trimmed, possibly empty, at most max bytes without NUL, CR or LF:
// "%s must be a string", "%s contains unsupported characters". The message never shows the text.
base::Result<std::string> ParseSecretSetting(std::string_view key, const base::Json& value,
                                             size_t max);
// A JSON text of a setting without a rule of its own, trimmed: "%s must be a string",
// "%s contains unsupported control characters". Values of other JSON types are refused.
base::Result<std::string> ParseTextSetting(std::string_view key, const base::Json& value);
// A directory as the loader accepts it, untrimmed: "%s must be a string", "%s is required",
// "%s contains unsupported control characters", "%s contains path traversal (..)",
// "%s must be an absolute path". The settings handler runs text::ValidatePath first.
base::Result<std::string> ParseDirectorySetting(std::string_view key, const base::Json& value);
// "disabled", "optional" or "required" (trimmed, case-sensitive):
// "mtls_mode must be disabled|optional|required".
base::Result<std::string> ParseMTLSModeSetting(const base::Json& value);
// The backup passphrase, trimmed; empty means "leave unchanged":
// "backup_encryption_passphrase must be a string",
// "backup_encryption_passphrase contains unsupported characters",
// "backup_encryption_passphrase must be at least 8 characters".
base::Result<std::string> ParsePassphraseSetting(const base::Json& value);

// A text of comma-separated origins or a list of texts, as canonical origins (lower-case scheme
// and host, no default port, no duplicates) joined by ",". The wildcard and the "null" origin
// are refused.
base::Result<std::string> NormalizeCORSOrigins(const base::Json& value);
// An absolute http(s) URL without credentials, query or fragment, trailing slashes removed;
// the empty text clears the setting.
base::Result<std::string> NormalizeMeshCoordinatorURL(const base::Json& value);
// "auto" (also for the empty text), "ipv4" or "ipv6", in any letter case.
base::Result<std::string> NormalizeMeshAddressFamilySetting(const base::Json& value);

// The names of the mesh settings that mesh ingress needs and that are empty after trimming, in
// the order "coordinator URL", "API token", "peer ID".
std::vector<std::string> MeshIngressMissingConfig(const Config& cfg);
// Fills the default service prefix and the address family "auto" when they are empty, then,
// when mesh ingress is enabled, requires the three mesh settings and a valid coordinator URL.
// A null record passes.
base::Status ValidateMeshIngressSettings(Config* cfg);
// The project rules that Validate applies at start-up (a port range within 1024-65535 whose end
// is not below its start, after ports below 1 are taken as their defaults; a finite,
// non-negative CPU and a non-negative memory default), so a settings update can never store
// values that stop the next start.
base::Status ValidateProjectDefaults(const Config& cfg);

}  // namespace vt::config
