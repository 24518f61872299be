// Config's Load: the three sources of every key (environment, environment file, default) and the
// typed readers that decide whether a source's value counts. Validate, the environment file and
// the password generator are in validate.cc, env_file.cc and password.cc.

#include "config/config.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <optional>

#include "base/strings.h"
#include "config/keys.h"

namespace vt::config {
namespace {

using internal::FullKey;

std::optional<int64_t> ReadInt(std::string_view s) {
  long long v = 0;
  if (!base::ParseInt64(s, &v)) return std::nullopt;
  return static_cast<int64_t>(v);
}

std::optional<bool> ReadBool(std::string_view s) {
  if (s == "1" || s == "on" || s == "yes" || s == "true") return true;
  if (s == "0" || s == "no" || s == "off" || s == "false") return false;
  return std::nullopt;
}

// A finite decimal number: optional sign, digits with an optional fraction, optional exponent.
// Hexadecimal forms, "inf" and "nan" are not numbers here.
std::optional<double> ReadFloat(std::string_view s) {
  size_t i = 0;
  auto digits = [&] {
    const size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i - start;
  };
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t n = digits();
  if (i < s.size() && s[i] == '.') {
    ++i;
    n += digits();
  }
  if (n == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  std::string_view body = s;
  if (!body.empty() && body[0] == '+') body.remove_prefix(1);
  double v = 0;
  const auto r = std::from_chars(body.data(), body.data() + body.size(), v);
  if (r.ec != std::errc() || r.ptr != body.data() + body.size() || !std::isfinite(v)) {
    return std::nullopt;
  }
  return v;
}

// The environment value of the key, then the file's; empty texts count as unset.
class Sources {
 public:
  Sources(const EnvLookup& env, const EnvFile& file) : env_(env), file_(file) {}

  std::vector<std::string> Candidates(std::string_view name) const {
    std::vector<std::string> out;
    const std::string key = FullKey(name);
    for (std::string v : {env_(key), file_.Get(key)}) {
      if (!v.empty()) out.push_back(std::move(v));
    }
    return out;
  }

  std::optional<std::string> Text(std::string_view name) const {
    auto c = Candidates(name);
    if (c.empty()) return std::nullopt;
    return c.front();
  }

  template <typename T, typename Reader>
  std::optional<T> Typed(std::string_view name, Reader read) const {
    for (const auto& v : Candidates(name)) {
      if (auto parsed = read(v)) return *parsed;
    }
    return std::nullopt;
  }

 private:
  const EnvLookup& env_;
  const EnvFile& file_;
};

std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

}  // namespace

base::Result<Config> Load(const EnvLookup& env) {
  Config c;
  c.config_file = env(FullKey(internal::kConfigFileKey));
  if (c.config_file.empty()) c.config_file = std::string(kDefaultConfigFile);
  auto file = LoadEnvFile(c.config_file);
  if (!file) return base::Wrap(file.error(), "load config file");
  c.config_file_loaded = file->loaded;
  const Sources src(env, *file);

  for (const auto& key : internal::TextKeys()) {
    std::string v = src.Text(key.name).value_or(std::string(key.default_value));
    if (key.trim) v = std::string(base::TrimSpace(v));
    if (key.field == nullptr) {
      c.mtls_required_for_paths.clear();
      for (const auto& item : base::Split(v, ',')) {
        c.mtls_required_for_paths.emplace_back(base::TrimSpace(item));
      }
      continue;
    }
    c.*key.field = std::move(v);
  }
  if (c.management_tls_state_dir.empty()) {
    c.management_tls_state_dir = JoinPath(c.data_dir, "management-tls");
  }

  for (const auto& key : internal::TypedKeys()) {
    if (auto f = std::get_if<int64_t Config::*>(&key.field)) {
      c.** f = src.Typed<int64_t>(key.name, ReadInt).value_or(std::get<int64_t>(key.default_value));
    } else if (auto b = std::get_if<bool Config::*>(&key.field)) {
      bool def = std::get<bool>(key.default_value);
      if (key.name == internal::kMeshIngressEnabledKey) {
        def = !c.mesh_coordinator_url.empty() && !c.mesh_coordinator_api_token.empty() &&
              !c.mesh_peer_id.empty();
      }
      c.** b = src.Typed<bool>(key.name, ReadBool).value_or(def);
    } else {
      auto d = std::get<double Config::*>(key.field);
      c.*d = src.Typed<double>(key.name, ReadFloat).value_or(std::get<double>(key.default_value));
    }
  }

  if (c.admin_password.empty()) {
    auto pw = GeneratePassword();
    if (!pw) return base::Wrap(pw.error(), "generate admin password");
    c.admin_password = std::move(*pw);
    c.password_auto_generated = true;
  }
  return c;
}

base::Result<Config> Load() {
  return Load([](std::string_view name) {
    const char* v = std::getenv(std::string(name).c_str());
    return std::string(v ? v : "");
  });
}

}  // namespace vt::config
