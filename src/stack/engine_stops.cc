/*
 * Reads the identifiers into a sorted set and writes the whole list back after one insert or
 * erase, reading the file afresh on each call because nothing is kept in memory.
 */
#include "stack/engine_stops.h"

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/json.h"

namespace vt::stack {
namespace {

std::string PathIn(const std::string& stack_dir) {
  return stack_dir + "/" + std::string(kEngineStopsFile);
}

}  // namespace

std::set<std::string> LoadEngineStops(const std::string& stack_dir) {
  std::set<std::string> out;
  auto text = base::ReadFile(PathIn(stack_dir));
  if (!text) return out;
  auto doc = base::ParseJSON(*text);
  if (!doc || !doc->is_array()) return out;
  for (const auto& v : *doc) {
    if (v.is_string()) out.insert(v.get<std::string>());
  }
  return out;
}

base::Status SetEngineStop(const std::string& stack_dir, const std::string& id, bool stopped) {
  if (!base::FileExists(stack_dir)) return base::Ok();
  std::set<std::string> ids = LoadEngineStops(stack_dir);
  // insert gives false for an identifier already present and erase gives 0 for an absent one, so
  // repeating a call leaves the file untouched.
  const bool changed = stopped ? ids.insert(id).second : ids.erase(id) != 0;
  if (!changed) return base::Ok();
  base::Json list = base::Json::array();
  for (const std::string& v : ids) list.push_back(v);
  VT_ASSIGN_OR_RETURN(std::string text, base::WriteJSON(list));
  return base::WriteFileAtomic(PathIn(stack_dir), text, 0640);
}

}  // namespace vt::stack
