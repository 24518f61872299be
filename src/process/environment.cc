#include "process/environment.h"

#include <fmt/format.h>

#include <array>

#include "base/strings.h"

namespace vt::process {
namespace {

// Loader and interpreter start-up variables run code named by their value; PATH, HOME and the
// shell's variables are the node's to set.
constexpr std::array<std::string_view, 22> kDenied = {
    "LD_PRELOAD",    "LD_LIBRARY_PATH", "LD_DEBUG", "PATH",          "IFS",
    "PYTHONPATH",    "NODE_PATH",       "GEM_PATH", "GEM_HOME",      "JAVA_HOME",
    "HOME",          "SHELL",           "USER",     "NODE_OPTIONS",  "JAVA_TOOL_OPTIONS",
    "_JAVA_OPTIONS", "RUBYOPT",         "PERL5OPT", "PYTHONSTARTUP", "PYTHONHOME",
    "BASH_ENV",      "LD_AUDIT"};

}  // namespace

bool IsDeniedEnvName(std::string_view name) {
  const std::string upper = base::AsciiUpper(name);
  for (std::string_view denied : kDenied) {
    if (upper == denied) return true;
  }
  return false;
}

base::Status ValidateEnv(const std::map<std::string, std::string>& env) {
  for (const auto& [name, value] : env) {
    if (IsDeniedEnvName(name)) {
      return base::InvalidArgument(
          fmt::format("environment variable '{}' is not allowed for security reasons", name));
    }
  }
  return {};
}

}  // namespace vt::process
