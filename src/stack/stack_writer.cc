// The canonical form of a stack file: keys in the order of the format, texts double-quoted so
// no value can be read back as a number, a boolean or null.
#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include "stack/stack_file.h"

namespace vt::stack {
namespace {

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
      out << YAML::Key << YAML::DoubleQuoted << name << YAML::Value << YAML::DoubleQuoted << value;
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

std::string WriteStackFile(const StackFile& f) {
  YAML::Emitter out;
  out << YAML::BeginMap;
  Text(out, "version", f.version);
  Text(out, "name", f.name);
  out << YAML::Key << "services" << YAML::Value << YAML::BeginMap;
  for (const auto& [name, s] : f.services) {
    out << YAML::Key << YAML::DoubleQuoted << name << YAML::Value;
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
  return std::string(out.c_str()) + "\n";
}

}  // namespace vt::stack
