// The one JSON text writer for every reply and the audit log, and the request-body reading
// helpers. Records are built as ordered objects (members keep declaration order); maps are built
// from std::map so their keys come out in ascending byte order. Text output escapes "<", ">",
// "&", U+2028 and U+2029, replaces invalid UTF-8 with U+FFFD and writes numbers in their shortest
// form. All functions are stateless and thread-safe.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/time.h"

namespace vt::base {

using Json = nlohmann::ordered_json;

// Compact JSON text. Fails on NaN or infinite numbers ("json: unsupported value: NaN").
Result<std::string> WriteJSON(const Json& value);
// The same text with each nesting level indented by `indent` (used for files people read).
Result<std::string> WriteJSONIndent(const Json& value, std::string_view indent);

// Number text of a double: shortest round-trip digits, "15" not "15.0",
// exponent form below 1e-6 and from 1e21 on ("1e+21", "1e-7").
std::string FormatJSONNumber(double v);

// Limits of ParseJSON, which bound the work an outside document can cause.
inline constexpr size_t kMaxJSONObjectMembers = 10000;  // Per object, duplicates included.
inline constexpr size_t kMaxJSONDepth = 512;            // Nested objects and arrays.

// Parses one JSON document in time linear in its length; trailing non-blank text is an error.
// A name that occurs twice in one object keeps its first position and takes the last value.
// Errors (InvalidArgument) name the byte offset, never the document's bytes, which may be a
// secret. Never throws.
Result<Json> ParseJSON(std::string_view text);

// The member of `obj` named `name`: an exact match first, else the first member whose name
// equals it without regard to ASCII case (request bodies are matched that way). Null when
// `obj` is no object or holds no such member.
const Json* FindMember(const Json& obj, std::string_view name);

// A point in time as JSON text value (RFC 3339 with up to nine fractional digits).
Json TimeJSON(Time t);

std::string Base64Encode(std::string_view bytes);
Result<std::string> Base64Decode(std::string_view text);

}  // namespace vt::base
