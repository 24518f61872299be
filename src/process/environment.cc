#include "process/environment.h"

#include <fmt/format.h>

#include <array>

#include "base/strings.h"

namespace vt::process {
namespace {

// Variables whose value names code that a program loads or runs at its start: the dynamic
// loader's, the character-set converters' modules, and the search paths and start-up files of
// the interpreters a service may name (Python, Node.js, Perl, Ruby, PHP, Java). PATH, HOME and
// the shell's variables are the node's to set.
constexpr std::array<std::string_view, 31> kDenied = {
    // The node's own, and the shell's.
    "PATH", "IFS", "HOME", "SHELL", "USER", "BASH_ENV",
    // The dynamic loader and the character-set converters.
    "LD_PRELOAD", "LD_LIBRARY_PATH", "LD_DEBUG", "LD_AUDIT", "GCONV_PATH",
    // Python, Node.js, Perl, Ruby, PHP, Java.
    "PYTHONPATH", "PYTHONHOME", "PYTHONSTARTUP", "PYTHONUSERBASE", "NODE_PATH", "NODE_OPTIONS",
    "NODE_REPL_EXTERNAL_MODULE", "PERL5LIB", "PERLLIB", "PERL5OPT", "RUBYOPT", "RUBYLIB",
    "GEM_PATH", "GEM_HOME", "PHPRC", "PHP_INI_SCAN_DIR", "JAVA_HOME", "JAVA_TOOL_OPTIONS",
    "_JAVA_OPTIONS", "JDK_JAVA_OPTIONS"};

bool Letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }

base::Error Denied(std::string_view name) {
  return base::InvalidArgument(
      fmt::format("environment variable '{}' is not allowed for security reasons", name));
}

}  // namespace

bool IsDeniedEnvName(std::string_view name) {
  const std::string upper = base::AsciiUpper(name);
  for (std::string_view denied : kDenied) {
    if (upper == denied) return true;
  }
  return false;
}

bool IsValidEnvName(std::string_view name) {
  if (name.empty() || !Letter(name[0])) return false;
  for (char c : name) {
    if (!Letter(c) && !(c >= '0' && c <= '9')) return false;
  }
  return true;
}

base::Status ValidateEnv(const std::map<std::string, std::string>& env) {
  for (const auto& [name, value] : env) {
    if (!IsValidEnvName(name)) {
      // The name goes into the message quoted, so that control characters cannot shape it.
      return base::InvalidArgument(
          fmt::format("environment variable name {} is not valid: use letters, digits and '_', not "
                      "starting with a digit",
                      base::Quote(name)));
    }
    if (IsDeniedEnvName(name)) return Denied(name);
  }
  return {};
}

base::Status ValidateContainerEnv(const std::map<std::string, std::string>& env) {
  for (const auto& [name, value] : env) {
    if (name.empty() || name.find_first_of(std::string_view("=\0", 2)) != std::string::npos) {
      return base::InvalidArgument(
          fmt::format("environment variable name {} is not valid", base::Quote(name)));
    }
    if (IsDeniedEnvName(name)) return Denied(name);
  }
  return {};
}

}  // namespace vt::process
