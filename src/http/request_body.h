// Reading of small JSON request bodies: one JSON document read as an object whose members are
// matched by name without regard to ASCII case (an absent or null member leaves its field as it
// was, a member of another type fails the whole body), and a per-route cap for routes that only
// ever take a small body. Stateless.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "http/request.h"
#include "http/send.h"

namespace vt::http {

// The most values (objects, arrays, members, elements) a request body's JSON document may hold.
// The parsed tree takes many times the bytes of its text (an empty object is two bytes of text
// and some fifty in memory), so a body's memory is bounded by what it holds, not its length.
inline constexpr size_t kMaxBodyJSONValues = 100000;

// The body as a JSON object or null. Fails for a body that did not arrive whole, is not JSON,
// holds more than kMaxBodyJSONValues values (413 "BAD_REQUEST" through SendBodyFailure: its
// error is a body-too-large one), or holds another kind of value.
base::Result<base::Json> ParseObjectBody(const http::Request& r);

// Whether the JSON text `text` may hold more than `max` values, counted from its structure
// (separators and openings outside strings) without parsing it.
bool HoldsMoreJSONValues(std::string_view text, size_t max);

// Sets *out from the member `name` when it is a text; false when it holds another type.
bool ReadTextMember(const base::Json& obj, std::string_view name, std::string* out);
// Sets *out from the member `name` when it is a whole number that fits 64 bits; false when it
// holds another type, a fraction or a larger number.
bool ReadIntMember(const base::Json& obj, std::string_view name, int64_t* out);
// Sets *out from the member `name` when it is a boolean; false when it holds another type.
bool ReadBoolMember(const base::Json& obj, std::string_view name, bool* out);

// At most `max` bytes of `s`, cut back to a whole UTF-8 character.
std::string CutUTF8(std::string_view s, size_t max);

// The cap of routes that take a small body (login, password changes).
inline constexpr size_t kSmallBodyBytes = 64 * 1024;
// The cap of the login routes: a name and a password, a few hundred bytes even escaped.
inline constexpr size_t kLoginBodyBytes = 1024;
// The cap of routes that take no body but accept the empty JSON object clients send (logout).
inline constexpr size_t kEmptyBodyBytes = 1024;
inline constexpr std::string_view kBodyTooLarge = "request body too large";

// Answers a body that did not arrive whole (`err` of Request::body_status) as what it is:
// 413 "BAD_REQUEST" `too_large` for one over the cap, 503 "SERVER_BUSY" when the memory for
// bodies stayed taken, 408 "BAD_REQUEST" with the error's text
// when the read deadline passed, 400 "BAD_REQUEST" with it when the stream ended or broke first
// or a chunk was malformed.
void SendBodyFailure(ResponseWriter& w, const base::Error& err,
                     std::string_view too_large = kBodyTooLarge);

// Marks `h` as a handler that reads its own body (Request::ReadBody with a cap of its own, or
// streaming through Request::body_source): the chains in front of it leave a deferred body on
// the connection for it instead of reading it whole first.
Handler OwnBody(Handler h);
bool ReadsOwnBody(const Handler& h);

// Runs `next` with a deferred body read whole first (up to the server's cap), unless `next`
// reads its own (ReadsOwnBody). When the memory for bodies stays taken: 503 "SERVER_BUSY".
Handler WithBody(Handler next);

// 503 "SERVER_BUSY" "server busy, try again later": the memory for request bodies is taken.
void SendBusy(ResponseWriter& w);

// Runs `next` only for a body of at most `max` bytes (one that arrived whole); a longer one is
// answered 413 "BAD_REQUEST" "request body too large" without being parsed (a deferred body is
// read only this far). The route declares `max` as the largest body it accepts
// (DeclaredBodyCap), so the server refuses a longer one from its head.
Handler LimitBody(size_t max, Handler next);
// The cap a LimitBody handler declares; nullopt for any other handler.
std::optional<size_t> DeclaredBodyCap(const Handler& h);

}  // namespace vt::http
