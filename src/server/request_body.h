// Decoding of the small JSON request bodies of the account endpoints: one JSON document read as
// an object whose members are matched by name without regard to ASCII case; an absent or null
// member leaves its field as it was, a member of another type fails the whole body. Stateless.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "http/request.h"

namespace vt::server {

// The body as a JSON object or null. Fails for a body that did not arrive whole, is not JSON,
// or holds another kind of value.
base::Result<base::Json> ParseObjectBody(const http::Request& r);

// Sets *out from the member `name` when it is a text; false when it holds another type.
bool ReadTextMember(const base::Json& obj, std::string_view name, std::string* out);
// Sets *out from the member `name` when it is a whole number that fits 64 bits; false when it
// holds another type, a fraction or a larger number.
bool ReadIntMember(const base::Json& obj, std::string_view name, int64_t* out);

// A password that may be stored: bcrypt reads at most 72 bytes and stops at a NUL byte, so a
// longer password, or one holding NUL, is refused instead of being silently cut.
// InvalidArgument "password exceeds 72 byte limit" or "password must not contain a NUL byte".
base::Status CheckSettablePassword(std::string_view password);

// At most `max` bytes of `s`, cut back to a whole UTF-8 character.
std::string CutUTF8(std::string_view s, size_t max);

}  // namespace vt::server
