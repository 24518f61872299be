// WriteStackFile, declared in stack/stack_file.h.
// The canonical form of a stack file: keys in the order of the format, texts double-quoted so
// no value can be read back as a number, a boolean or null, and every key written so the
// reader takes it whatever its length.
#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "stack/stack_file.h"
#include "text/unicode.h"

namespace vt::stack {
namespace {

// YAML holds Unicode text only: the emitter would write U+FFFD for an invalid byte, so such a
// text could never read back as it was.
bool IsUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const size_t at = i;
    if (text::DecodeRune(s, &i) == text::kReplacementChar &&
        s.substr(at, i - at) != "\xEF\xBF\xBD") {
      return false;
    }
  }
  return true;
}

base::Status CheckText(std::string_view what, std::string_view value) {
  if (IsUTF8(value)) return base::Ok();
  return base::InvalidArgument(fmt::format("write stack file: {} is not valid UTF-8", what));
}

// Every text the writer would put in the file.
base::Status CheckTexts(const StackFile& f) {
  VT_TRY(CheckText("version", f.version));
  VT_TRY(CheckText("name", f.name));
  for (const auto& [name, s] : f.services) {
    VT_TRY(CheckText("a service name", name));
    for (const std::string* t : {&s.type, &s.command, &s.image, &s.working_dir, &s.health_check}) {
      VT_TRY(CheckText(fmt::format("a text of service {}", name), *t));
    }
    for (const auto& [k, v] : s.env) {
      VT_TRY(CheckText(fmt::format("an environment variable of service {}", name), k + v));
    }
    for (const PortMapping& p : s.ports) VT_TRY(CheckText("a port protocol", p.protocol));
    for (const VolumeMapping& v : s.volumes) {
      VT_TRY(CheckText("a volume path", v.host_path + v.container_path));
    }
    for (const std::string& n : s.networks) VT_TRY(CheckText("a network name", n));
  }
  for (const Domain& d : f.domains) {
    VT_TRY(CheckText("a domain", d.name + d.type));
    for (const Route& r : d.routes) VT_TRY(CheckText("a route", r.path + r.service));
  }
  return base::Ok();
}

// A key of any length: the reader takes a simple key of at most 1024 characters, so a longer
// one is written in the explicit "? key" form.
void Key(YAML::Emitter& out, const std::string& key) {
  if (key.size() > 1000) out << YAML::LongKey;
  out << YAML::Key << YAML::DoubleQuoted << key;
}

void Text(YAML::Emitter& out, std::string_view key, const std::string& value) {
  out << YAML::Key << std::string(key) << YAML::Value << YAML::DoubleQuoted << value;
}
void TextIfSet(YAML::Emitter& out, std::string_view key, const std::string& value) {
  if (!value.empty()) Text(out, key, value);
}
void Int(YAML::Emitter& out, std::string_view key, int value) {
  out << YAML::Key << std::string(key) << YAML::Value << value;
}
void IntIfSet(YAML::Emitter& out, std::string_view key, int value) {
  if (value != 0) Int(out, key, value);
}
void TrueIfSet(YAML::Emitter& out, std::string_view key, bool value) {
  if (value) out << YAML::Key << std::string(key) << YAML::Value << true;
}

void WriteService(YAML::Emitter& out, const Service& s) {
  out << YAML::BeginMap;
  Text(out, "type", s.type);
  TextIfSet(out, "command", s.command);
  TextIfSet(out, "image", s.image);
  TextIfSet(out, "working_dir", s.working_dir);
  IntIfSet(out, "port", s.port);
  if (!s.env.empty()) {
    out << YAML::Key << "env" << YAML::Value << YAML::BeginMap;
    for (const auto& [name, value] : s.env) {
      Key(out, name);
      out << YAML::Value << YAML::DoubleQuoted << value;
    }
    out << YAML::EndMap;
  }
  TrueIfSet(out, "auto_restart", s.auto_restart);
  IntIfSet(out, "max_restarts", s.max_restarts);
  TextIfSet(out, "health_check", s.health_check);
  IntIfSet(out, "health_port", s.health_port);
  if (s.cpu_limit != 0) {
    // Shortest text that reads back as the same number.
    out << YAML::Key << "cpu_limit" << YAML::Value << fmt::format("{}", s.cpu_limit);
  }
  IntIfSet(out, "memory_limit_mb", s.memory_limit_mb);
  if (!s.ports.empty()) {
    out << YAML::Key << "ports" << YAML::Value << YAML::BeginSeq;
    for (const PortMapping& p : s.ports) {
      out << YAML::BeginMap;
      Int(out, "container_port", p.container_port);
      Int(out, "host_port", p.host_port);
      TextIfSet(out, "protocol", p.protocol);
      out << YAML::EndMap;
    }
    out << YAML::EndSeq;
  }
  if (!s.volumes.empty()) {
    out << YAML::Key << "volumes" << YAML::Value << YAML::BeginSeq;
    for (const VolumeMapping& v : s.volumes) {
      out << YAML::BeginMap;
      Text(out, "host_path", v.host_path);
      Text(out, "container_path", v.container_path);
      TrueIfSet(out, "read_only", v.read_only);
      out << YAML::EndMap;
    }
    out << YAML::EndSeq;
  }
  if (!s.networks.empty()) {
    out << YAML::Key << "networks" << YAML::Value << YAML::BeginSeq;
    for (const std::string& n : s.networks) out << YAML::DoubleQuoted << n;
    out << YAML::EndSeq;
  }
  out << YAML::EndMap;
}

}  // namespace

base::Result<std::string> WriteStackFile(const StackFile& f) {
  VT_TRY(CheckTexts(f));
  YAML::Emitter out;
  out << YAML::BeginMap;
  Text(out, "version", f.version);
  Text(out, "name", f.name);
  out << YAML::Key << "services" << YAML::Value << YAML::BeginMap;
  for (const auto& [name, s] : f.services) {
    Key(out, name);
    out << YAML::Value;
    WriteService(out, s);
  }
  out << YAML::EndMap;
  if (!f.domains.empty()) {
    out << YAML::Key << "domains" << YAML::Value << YAML::BeginSeq;
    for (const Domain& d : f.domains) {
      out << YAML::BeginMap;
      Text(out, "name", d.name);
      Text(out, "type", d.type);
      out << YAML::Key << "routes" << YAML::Value << YAML::BeginSeq;
      for (const Route& r : d.routes) {
        out << YAML::BeginMap;
        Text(out, "path", r.path);
        Text(out, "service", r.service);
        TrueIfSet(out, "websocket", r.websocket);
        out << YAML::EndMap;
      }
      out << YAML::EndSeq << YAML::EndMap;
    }
    out << YAML::EndSeq;
  }
  out << YAML::EndMap;
  if (!out.good()) {
    return base::Internal(fmt::format("write stack file: {}", out.GetLastError()));
  }
  return std::string(out.c_str()) + "\n";
}

}  // namespace vt::stack
