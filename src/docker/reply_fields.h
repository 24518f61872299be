// Readers of the members of the container engine's JSON replies, for the Docker client's
// calls: texts, names, label maps and integers checked against their type's range. Each reads
// a parsed reply; none throws. Only docker/ includes it.
#pragma once

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "docker/engine.h"

namespace vt::docker {

// The text member `name`; empty when it is missing or not a text.
inline std::string Text(const base::Json& obj, const char* name) {
  auto it = obj.find(name);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The first name of a container listing entry, without its leading "/"; empty when it has none.
inline std::string FirstName(const base::Json& entry) {
  auto names = entry.find("Names");
  if (names == entry.end() || !names->is_array() || names->empty() || !(*names)[0].is_string()) {
    return std::string();
  }
  std::string name = (*names)[0].get<std::string>();
  if (!name.empty() && name[0] == '/') name.erase(0, 1);
  return name;
}

// The text members of a label object; others are skipped.
inline std::map<std::string, std::string> TextMap(const base::Json& obj) {
  std::map<std::string, std::string> out;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (it.value().is_string()) out[it.key()] = it.value().get<std::string>();
  }
  return out;
}

// The integer member `name` of an engine reply: absent or not a number reads as 0; a number
// that is not integral or does not fit T makes the reply malformed ("<what>: member %s ...").
template <typename T>
base::Result<T> Number(const base::Json& obj, const char* name, std::string_view what) {
  auto it = obj.find(name);
  if (it == obj.end() || !it->is_number()) return T{};
  using Limits = std::numeric_limits<T>;
  auto malformed = [&] {
    return base::Internal(
        fmt::format("{}: member {} is not an integer within range: {}", what, name, it->dump()));
  };
  if (it->is_number_unsigned()) {
    const uint64_t u = it->get<uint64_t>();
    if (u > static_cast<uint64_t>(Limits::max())) return malformed();
    return static_cast<T>(u);
  }
  if (it->is_number_integer()) {
    const int64_t i = it->get<int64_t>();
    if (i < 0 ? (!Limits::is_signed || i < static_cast<int64_t>(Limits::min()))
              : static_cast<uint64_t>(i) > static_cast<uint64_t>(Limits::max())) {
      return malformed();
    }
    return static_cast<T>(i);
  }
  const double d = it->get<double>();
  // 2^digits is exactly representable and lies just past the largest value of T.
  const double bound = std::ldexp(1.0, Limits::digits);
  if (!std::isfinite(d) || d != std::trunc(d) || d >= bound ||
      d < (Limits::is_signed ? -bound : 0.0)) {
    return malformed();
  }
  return static_cast<T>(d);
}

// The parsed body of `reply`; a body that is no JSON: "<what>: <cause>".
inline base::Result<base::Json> ParseReply(const Reply& reply, std::string_view what) {
  auto doc = base::ParseJSON(reply.body);
  if (!doc) return base::Internal(std::string(what) + ": " + doc.error().message());
  return std::move(doc).value();
}

}  // namespace vt::docker
