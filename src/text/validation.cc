#include "text/validation.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "base/strings.h"
#include "text/command_line.h"
#include "text/unicode.h"

namespace vt::text {
namespace {

constexpr size_t kMaxNameLen = 255;
constexpr size_t kMaxCommandLen = 4096;
constexpr size_t kMaxPathLen = 1024;
constexpr size_t kMaxEmailLen = 320;
constexpr size_t kMaxLocalPartLen = 64;
constexpr size_t kMinPasswordLen = 12;

base::Error Invalid(std::string message) { return base::InvalidArgument(std::move(message)); }

// Shell operators refused in cron commands, in the order they are looked for; the first one
// present is named, so "||" reports "|" and ">>" reports ">>".
constexpr std::string_view kCronDisallowed[] = {
    "|", ";", "`", "$(", "${", "&&", "||", ">>", ">", "<", "&", "\\", "\n", "\r",
};

constexpr std::string_view kAllowedPrograms[] = {
    "node",     "php",    "python", "python3", "ruby", "java",  "npm",  "yarn",
    "composer", "dotnet", "deno",   "bun",     "echo", "false", "true",
};

// Flags that make an interpreter run code given on the command line or interactively. With
// `clusters` set the interpreter reads single-dash options as getopt does: a value may be
// attached ("-cCODE") and options that take none may be grouped in front of another ("-Bc");
// `bare` lists those option letters. Long flags also refuse their "--flag=value" form.
struct RefusedFlags {
  std::string_view program;
  std::vector<std::string_view> flags;
  bool clusters = false;
  std::string_view bare;
};
const std::vector<RefusedFlags>& RefusedFlagTable() {
  static const std::vector<RefusedFlags> table = {
      {"python", {"-c", "-i"}, true, "bBdEhiIOPqsSuvVxR"},
      {"python3", {"-c", "-i"}, true, "bBdEhiIOPqsSuvVxR"},
      {"node", {"-e", "-p", "-i", "-pe", "--eval", "--print", "--interactive"}},
      {"php", {"-r", "-a", "-B", "-R", "-F", "--interactive", "--run"}, true, "aCehHilmnqsvw"},
      {"ruby", {"-e", "-n", "-p", "-i", "-l"}, true, "acdhilnpsSvwWy"},
      {"java", {}},
      {"deno", {"-e", "--eval"}},
      {"bun", {"-e", "--eval"}},
  };
  return table;
}

// The refused flag that `word` sets, or "" for none.
std::string_view RefusedIn(const RefusedFlags& entry, std::string_view word) {
  for (std::string_view flag : entry.flags) {
    if (word == flag) return flag;
    if (flag.starts_with("--") && word.size() > flag.size() && word.starts_with(flag) &&
        word[flag.size()] == '=') {
      return flag;
    }
  }
  if (!entry.clusters || word.size() < 2 || word[0] != '-' || word[1] == '-') return "";
  for (size_t i = 1; i < word.size(); ++i) {
    for (std::string_view flag : entry.flags) {
      if (flag.size() == 2 && flag[1] == word[i]) return flag;
    }
    // A letter that takes a value ends the group: the rest of the word is that value.
    if (entry.bare.find(word[i]) == std::string_view::npos) break;
  }
  return "";
}

// Python modules that run code given in the words after them ("-m timeit -s CODE CODE", the
// debugger's "-c COMMAND", the interactive console).
constexpr std::string_view kCodeModules[] = {"timeit", "pdb", "code"};

// The module a Python command line runs with -m, as Python's option parser reads the words after
// the program: options up to the script or to -m's value, grouped letters (`bare`), values
// attached or in the next word. "" for none.
std::string ModuleOf(const std::vector<std::string>& words, std::string_view bare) {
  for (size_t w = 1; w < words.size(); ++w) {
    const std::string& word = words[w];
    if (word.size() < 2 || word[0] != '-' || word == "--") return "";  // the script
    if (word[1] == '-') {
      if (word == "--check-hash-based-pycs") ++w;
      continue;
    }
    for (size_t i = 1; i < word.size(); ++i) {
      if (bare.find(word[i]) != std::string_view::npos) continue;
      if (word[i] != 'm' && word[i] != 'W' && word[i] != 'X') return "";  // -c and unknowns
      std::string value = word.substr(i + 1);
      if (value.empty() && w + 1 < words.size()) value = words[++w];
      if (word[i] == 'm') return value;
      break;
    }
  }
  return "";
}

// Node.js flags whose value is a module to load before the program, and the schemes of values
// that are code themselves (a data: URL) or fetched code, rather than a file of the tree.
constexpr std::string_view kNodeLoaderFlags[] = {"--import", "--experimental-loader", "--loader"};
constexpr std::string_view kCodeSchemes[] = {"data:", "http:", "https:"};

// The loader flag of `words` whose value is such a URL, or "" for none.
std::string_view NodeCodeLoader(const std::vector<std::string>& words) {
  for (size_t w = 1; w < words.size(); ++w) {
    for (std::string_view flag : kNodeLoaderFlags) {
      std::string value;
      if (words[w] == flag && w + 1 < words.size()) {
        value = words[w + 1];
      } else if (words[w].size() > flag.size() && words[w].starts_with(flag) &&
                 words[w][flag.size()] == '=') {
        value = words[w].substr(flag.size() + 1);
      } else {
        continue;
      }
      const std::string lower = base::AsciiLower(base::TrimSpace(value));
      for (std::string_view scheme : kCodeSchemes) {
        if (lower.starts_with(scheme)) return flag;
      }
    }
  }
  return "";
}

// The directories that hold the interpreters a service may run. Root owns them, so neither a
// tenant's directory nor a variable of the service's environment can put another program in
// the place of an allowed name.
constexpr std::string_view kProgramDirs[] = {"/usr/local/bin", "/usr/bin", "/bin"};

// The path a program name runs from: the first regular executable of that name in
// kProgramDirs, or the name under /usr/bin when none exists (the start then fails as for any
// missing program).
std::string InstalledProgram(std::string_view name) {
  for (std::string_view dir : kProgramDirs) {
    std::string candidate = fmt::format("{}/{}", dir, name);
    struct stat st;
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0) {
      return candidate;
    }
  }
  return fmt::format("/usr/bin/{}", name);
}

// The last element of a slash-separated path, trailing slashes ignored ("/" for only slashes).
std::string_view BaseName(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path == "/") return path;
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The directory part of a path that holds a slash ("" for "/x"), trailing slashes ignored.
std::string_view DirName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes a URL query component (percent escapes, "+" as a blank); none for a bad escape.
std::optional<std::string> QueryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = HexValue(s[i + 1]);
      const int lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

bool IsAsciiAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

base::Status ValidateName(std::string_view value, std::string_view field) {
  if (value.empty()) return Invalid(fmt::format("{} is required", field));
  if (value.size() > kMaxNameLen) {
    return Invalid(fmt::format("{} exceeds maximum length of {} characters", field, kMaxNameLen));
  }
  for (size_t i = 0; i < value.size();) {
    const char32_t c = DecodeRune(value, &i);
    if (IsLetter(c) || IsDigit(c) || c == ' ' || c == '-' || c == '.' || c == '_') continue;
    return Invalid(fmt::format("{} contains invalid character: {}", field, RuneText(c)));
  }
  return base::Ok();
}

base::Status ValidateCronCommand(std::string_view command) {
  if (command.empty()) return Invalid("command is required");
  if (command.size() > kMaxCommandLen) {
    return Invalid(fmt::format("command exceeds maximum length of {} characters", kMaxCommandLen));
  }
  for (std::string_view seq : kCronDisallowed) {
    if (base::Contains(command, seq)) {
      return Invalid(fmt::format("command contains disallowed character sequence: {}", seq));
    }
  }
  return base::Ok();
}

base::Result<ServiceCommand> ParseServiceCommand(std::string_view command) {
  if (command.empty()) return Invalid("command is required");
  if (command.size() > kMaxCommandLen) {
    return Invalid(fmt::format("command exceeds maximum length of {} characters", kMaxCommandLen));
  }
  VT_ASSIGN_OR_RETURN(std::vector<std::string> words, SplitCommandLine(command));
  if (words.empty()) return Invalid("empty command");
  const std::string_view word = words[0];
  const std::string program(BaseName(word));
  for (const RefusedFlags& entry : RefusedFlagTable()) {
    if (entry.program != program) continue;
    for (size_t w = 1; w < words.size(); ++w) {
      if (std::string_view flag = RefusedIn(entry, words[w]); !flag.empty()) {
        return Invalid(
            fmt::format("binary '{}' with flag '{}' is not allowed (arbitrary code execution risk)",
                        program, flag));
      }
    }
    if (program.starts_with("python")) {
      const std::string module = ModuleOf(words, entry.bare);
      if (std::find(std::begin(kCodeModules), std::end(kCodeModules), module) !=
          std::end(kCodeModules)) {
        return Invalid(fmt::format(
            "binary '{}' with module '{}' is not allowed (arbitrary code execution risk)", program,
            module));
      }
    }
  }
  if (program == "node") {
    if (std::string_view flag = NodeCodeLoader(words); !flag.empty()) {
      return Invalid(
          fmt::format("binary '{}' with flag '{}' and a URL of code is not allowed (arbitrary code "
                      "execution risk)",
                      program, flag));
    }
  }
  if (std::find(std::begin(kAllowedPrograms), std::end(kAllowedPrograms), program) ==
      std::end(kAllowedPrograms)) {
    return Invalid(fmt::format("binary '{}' is not in the allowed list", program));
  }
  // A path names the program only where the installed interpreters live.
  if (word.find('/') != std::string_view::npos &&
      std::find(std::begin(kProgramDirs), std::end(kProgramDirs), DirName(word)) ==
          std::end(kProgramDirs)) {
    return Invalid(fmt::format(
        "binary '{}' may run only as the installed interpreter: name it without a directory",
        program));
  }
  std::string path = word.find('/') != std::string_view::npos
                         ? fmt::format("{}/{}", DirName(word), program)
                         : InstalledProgram(program);
  return ServiceCommand{.program = std::move(path), .argv = std::move(words)};
}

base::Status ValidateServiceCommand(std::string_view command) {
  VT_TRY(ParseServiceCommand(command));
  return base::Ok();
}

base::Status ValidatePath(std::string_view path, std::string_view field) {
  if (path.empty()) return Invalid(fmt::format("{} is required", field));
  if (path.size() > kMaxPathLen) {
    return Invalid(fmt::format("{} exceeds maximum length of {} characters", field, kMaxPathLen));
  }
  const std::optional<std::string> decoded = QueryUnescape(path);
  if (decoded && base::Contains(*decoded, "..")) {
    return Invalid(fmt::format("{} contains invalid path sequence: ..", field));
  }
  if (path.find('\0') != std::string_view::npos) {
    return Invalid(fmt::format("{} contains null bytes", field));
  }
  if (base::Contains(path, "..")) {
    return Invalid(fmt::format("{} contains path traversal sequence (..)", field));
  }
  return base::Ok();
}

base::Status ValidateEmail(std::string_view email) {
  if (email.empty()) return Invalid("email is required");
  if (email.size() > kMaxEmailLen) {
    return Invalid(fmt::format("email exceeds maximum length of {} characters", kMaxEmailLen));
  }
  const size_t at = email.find('@');
  if (at == std::string_view::npos) {
    return Invalid("invalid email format: must contain exactly one @ symbol");
  }
  const std::string_view local = email.substr(0, at);
  const std::string_view domain = email.substr(at + 1);
  if (local.empty()) return Invalid("invalid email format: local part is empty");
  if (domain.empty()) return Invalid("invalid email format: domain is empty");
  if (!base::Contains(domain, ".")) {
    return Invalid("invalid email format: domain must contain at least one dot");
  }
  if (base::Contains(domain, ".."))
    return Invalid("invalid email format: consecutive dots in domain");
  if (local.size() > kMaxLocalPartLen) {
    return Invalid("invalid email format: local part exceeds 64 characters");
  }
  if (local.front() == '.' || local.back() == '.') {
    return Invalid("invalid email format: local part cannot start or end with dot");
  }
  for (size_t i = 0; i < local.size();) {
    const char32_t c = DecodeRune(local, &i);
    if (IsLetter(c) || IsDigit(c) || c == '+' || c == '-' || c == '.' || c == '_') continue;
    return Invalid(fmt::format("invalid email format: local part contains invalid character: {}",
                               RuneText(c)));
  }
  for (size_t i = 0; i < domain.size();) {
    const char32_t c = DecodeRune(domain, &i);
    if (IsLetter(c) || IsDigit(c) || c == '.' || c == '-') continue;
    return Invalid(
        fmt::format("invalid email format: domain contains invalid character: {}", RuneText(c)));
  }
  return base::Ok();
}

bool IsValidDomainName(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  const std::vector<std::string> labels = base::Split(name, '.');
  if (labels.size() < 2) return false;
  for (const std::string& label : labels) {
    if (label.empty() || label.size() > 63) return false;
    for (char c : label) {
      if (!IsAsciiAlnum(c) && c != '-') return false;
    }
    if (!IsAsciiAlnum(label.front()) || !IsAsciiAlnum(label.back())) return false;
  }
  return true;
}

base::Status ValidatePassword(std::string_view password) {
  if (password.size() < kMinPasswordLen) {
    return Invalid("password must be at least 12 characters");
  }
  bool upper = false, lower = false, digit = false, special = false;
  for (size_t i = 0; i < password.size();) {
    const char32_t c = DecodeRune(password, &i);
    const bool letter = IsLetter(c);
    const bool is_digit = IsDigit(c);
    upper = upper || IsUpper(c);
    lower = lower || IsLower(c);
    digit = digit || is_digit;
    special = special || (!letter && !is_digit && !IsSpace(c));
  }
  if (!upper) return Invalid("password must contain at least one uppercase letter");
  if (!lower) return Invalid("password must contain at least one lowercase letter");
  if (!digit) return Invalid("password must contain at least one digit");
  if (!special) return Invalid("password must contain at least one special character");
  return base::Ok();
}

}  // namespace vt::text
