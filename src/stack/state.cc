/*
 * Turns a stack's state record into JSON text and back, and keeps it in a file. Saving runs from
 * SaveStateFile through FormatState to StateJSON, then creates the directory and replaces the
 * file; loading runs from LoadStateFile through ParseState, which fetches each text with
 * TextMember. Both directions must agree on member names, and members left out when empty read
 * back as empty.
 */
#include "stack/state.h"

#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/files.h"

namespace vt::stack {
namespace {

// A missing or null member reads as an empty text, which undoes the omission of empty members on
// writing. Any other type is an error: a status of 5 gives "status is not a text".
base::Result<std::string> TextMember(const base::Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::string();
  if (!it->is_string()) return base::InvalidArgument(std::string(key) + " is not a text");
  return it->get<std::string>();
}

}  // namespace

// Type, status and the services object are written even when empty.
base::Json StateJSON(const State& s) {
  base::Json services = base::Json::object();
  for (const auto& [name, svc] : s.services) {
    base::Json e = base::Json::object();
    e["type"] = svc.type;
    if (!svc.process_id.empty()) e["process_id"] = svc.process_id;
    if (!svc.container_id.empty()) e["container_id"] = svc.container_id;
    e["status"] = svc.status;
    if (!svc.error.empty()) e["error"] = svc.error;
    services[name] = std::move(e);
  }
  base::Json j = base::Json::object();
  j["name"] = s.name;
  j["deployed_at"] = s.deployed_at;
  j["status"] = s.status;
  if (!s.yaml_hash.empty()) j["yaml_hash"] = s.yaml_hash;
  if (!s.error.empty()) j["error"] = s.error;
  j["services"] = std::move(services);
  if (!s.deployed_by.empty()) j["deployed_by"] = s.deployed_by;
  return j;
}

base::Result<std::string> FormatState(const State& s) {
  return base::WriteJSONIndent(StateJSON(s), "  ");
}

// Checks types, not completeness: "{}" gives a record with empty texts and no services. The first
// error ends the parse, so no partial record is returned.
base::Result<State> ParseState(std::string_view text) {
  VT_ASSIGN_OR_RETURN(base::Json j, base::ParseJSON(text));
  if (!j.is_object()) return base::InvalidArgument("state is not a JSON object");
  State s;
  VT_ASSIGN_OR_RETURN(s.name, TextMember(j, "name"));
  VT_ASSIGN_OR_RETURN(s.deployed_at, TextMember(j, "deployed_at"));
  VT_ASSIGN_OR_RETURN(s.status, TextMember(j, "status"));
  VT_ASSIGN_OR_RETURN(s.yaml_hash, TextMember(j, "yaml_hash"));
  VT_ASSIGN_OR_RETURN(s.error, TextMember(j, "error"));
  VT_ASSIGN_OR_RETURN(s.deployed_by, TextMember(j, "deployed_by"));
  auto services = j.find("services");
  if (services != j.end() && !services->is_null()) {
    if (!services->is_object()) return base::InvalidArgument("services is not an object");
    for (auto it = services->begin(); it != services->end(); ++it) {
      if (!it.value().is_object()) return base::InvalidArgument("service entry is not an object");
      // Filled completely before it enters the map under its service name.
      SvcState e;
      VT_ASSIGN_OR_RETURN(e.type, TextMember(it.value(), "type"));
      VT_ASSIGN_OR_RETURN(e.process_id, TextMember(it.value(), "process_id"));
      VT_ASSIGN_OR_RETURN(e.container_id, TextMember(it.value(), "container_id"));
      VT_ASSIGN_OR_RETURN(e.status, TextMember(it.value(), "status"));
      VT_ASSIGN_OR_RETURN(e.error, TextMember(it.value(), "error"));
      s.services[it.key()] = std::move(e);
    }
  }
  return s;
}

base::Result<State> LoadStateFile(const std::string& path) {
  auto text = base::ReadFile(path);
  if (!text) return base::Wrap(text.error(), "read state");
  auto s = ParseState(*text);
  if (!s) return base::Wrap(s.error(), "parse state");
  return s;
}

base::Status SaveStateFile(const std::string& path, const State& s) {
  // Formatting comes first, so a record that can't be encoded leaves the disk untouched.
  auto text = FormatState(s);
  if (!text) return base::Wrap(text.error(), "marshal state");
  const std::string dir = std::filesystem::path(path).parent_path().string();
  // The directory must exist before the atomic write can place its temporary file.
  if (auto st = base::MakeDirs(dir, 0750); !st) return base::Wrap(st.error(), "create state dir");
  if (auto st = base::WriteFileAtomic(path, *text, 0640); !st) {
    return base::Wrap(st.error(), "write state temp file");
  }
  return base::Ok();
}

}  // namespace vt::stack
