// Small helpers shared by the handler files of this directory: reading request bodies the way
// every endpoint here does (see http/request_body.h for the member rules). Stateless.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "http/request.h"
#include "http/request_body.h"

namespace vt::mailadmin {

using http::ReadBoolMember;
using http::ReadTextMember;

// The body as a JSON object ("null" reads as an empty one); nothing when it did not arrive
// whole, does not parse or holds another kind of value.
std::optional<base::Json> ObjectBody(const http::Request& r);

// An integer member; `present` (may be null) says whether it was there and not null.
bool ReadIntMember(const base::Json& obj, std::string_view name, int64_t* out, bool* present);

void BadRequest(http::ResponseWriter& w, std::string_view message);
// A store failure answers 500: with the store's own text when it worded a refusal (a column it
// does not take, no such row), with the generic message for an engine fault.
void StoreFailed(http::ResponseWriter& w, const base::Error& err);

}  // namespace vt::mailadmin
