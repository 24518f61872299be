// The configuration keys in the order the environment file lists them, with their fields and
// defaults: one table read by Load and written by SaveToFile, so a key is spelled once.
// Internal to the config library; immutable data, safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "config/config.h"

namespace vt::config::internal {

struct TextKey {
  std::string_view name;           // Without the prefix.
  std::string Config::*field;      // Null for MTLS_REQUIRED_PATHS (a list).
  std::string_view default_value;  // Empty for derived defaults (filled in by Load).
  bool trim;                       // Trimmed of white space after reading.
};

struct TypedKey {
  std::string_view name;
  std::variant<int64_t Config::*, bool Config::*, double Config::*> field;
  std::variant<int64_t, bool, double> default_value;  // Of the field's type.
};

inline constexpr std::string_view kConfigFileKey = "CONFIG_FILE";
inline constexpr std::string_view kAdminPassKey = "ADMIN_PASS";
inline constexpr std::string_view kMTLSRequiredPathsKey = "MTLS_REQUIRED_PATHS";
inline constexpr std::string_view kManagementTLSStateKey = "MANAGEMENT_TLS_STATE";
inline constexpr std::string_view kMeshIngressEnabledKey = "MESH_INGRESS_ENABLED";

std::span<const TextKey> TextKeys();    // 36 keys.
std::span<const TypedKey> TypedKeys();  // 19 keys.

// The full environment name: kKeyPrefix + name.
std::string FullKey(std::string_view name);

}  // namespace vt::config::internal
