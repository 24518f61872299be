/*
 * Guards handlers against oversized bodies, reads typed members out of JSON objects and turns body
 * failures into error replies. WithBody and LimitBody wrap a handler so that a deferred body is
 * read, and a busy or overfull one answered, before the handler runs. A handler that manages its
 * own body carries a marker type inside its std::function, by which WithBody knows to leave it
 * alone. Body failures other than those the wrappers answer reach the handler in body_status.
 */
#include "http/request_body.h"

#include <limits>
#include <nlohmann/json.hpp>

namespace vt::http {

// Counts without parsing, from the characters that can introduce a value, so memory use stays
// constant. "[1,2,3]" counts 4: one to start, one for the bracket and two for the commas. The
// count can run high, as "[]" gives 2, and object keys count as well.
bool HoldsMoreJSONValues(std::string_view text, size_t max) {
  size_t values = 1;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') {
        // Skips the escaped character, so that \" does not end the string and later punctuation in
        // it is not counted.
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == ',' || c == ':' || c == '{' || c == '[') {
      if (++values > max) return true;
    }
  }
  return false;
}

base::Result<base::Json> ParseObjectBody(const Request& r) {
  if (!r.body_status) return r.body_status.error();
  // Counted before parsing, because many tiny values can take far more memory once parsed than
  // their text does.
  if (HoldsMoreJSONValues(r.body, kMaxBodyJSONValues)) {
    return base::Error(
        base::ErrorCode::kResourceExhausted,
        "request body holds more than " + std::to_string(kMaxBodyJSONValues) + " JSON values",
        base::ErrorReason::kBodyTooLarge);
  }
  auto body = base::ParseJSON(r.body);
  if (!body) return body.error();
  // A literal null passes too, so callers must not assume that the result is an object.
  if (!body->is_object() && !body->is_null()) return base::InvalidArgument("not a JSON object");
  return body;
}

bool ReadTextMember(const base::Json& obj, std::string_view name, std::string* out) {
  const base::Json* v = base::FindMember(obj, name);
  // An absent or null member succeeds and leaves *out untouched, so the caller's default stands;
  // only a wrong type returns false.
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_string()) return false;
  *out = v->get<std::string>();
  return true;
}

bool ReadBoolMember(const base::Json& obj, std::string_view name, bool* out) {
  const base::Json* v = base::FindMember(obj, name);
  if (v == nullptr || v->is_null()) return true;
  if (!v->is_boolean()) return false;
  *out = v->get<bool>();
  return true;
}

bool ReadIntMember(const base::Json& obj, std::string_view name, int64_t* out) {
  const base::Json* v = base::FindMember(obj, name);
  if (v == nullptr || v->is_null()) return true;
  if (v->is_number_unsigned()) {
    const auto u = v->get<uint64_t>();
    // Values above 9223372036854775807 would turn negative in the cast, so they are refused.
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
    *out = static_cast<int64_t>(u);
    return true;
  }
  // Floating-point numbers are refused even when whole, such as 1.0.
  if (!v->is_number_integer()) return false;
  *out = v->get<int64_t>();
  return true;
}

std::string CutUTF8(std::string_view s, size_t max) {
  if (s.size() <= max) return std::string(s);
  // s is longer than max here, so s[n] is in range. Cutting "aé" (3 bytes) at 2 finds a
  // continuation byte at index 2, steps back to 1 and returns "a".
  size_t n = max;
  // Step back over continuation bytes so the cut falls before a character's first byte.
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return std::string(s.substr(0, n));
}

void SendBodyFailure(ResponseWriter& w, const base::Error& err, std::string_view too_large) {
  if (base::IsBodyTooLarge(err)) return SendError(w, 413, "BAD_REQUEST", too_large);
  if (IsBodyBusy(base::Status(err))) return SendBusy(w);
  SendError(w, base::IsTimeout(err) ? 408 : 400, "BAD_REQUEST", err.message());
}

void SendBusy(ResponseWriter& w) {
  SendError(w, 503, "SERVER_BUSY", "server busy, try again later");
}

namespace {

// The mark of OwnBody: the type of the callable inside the std::function.
struct OwnBodyHandler {
  Handler h;
  std::optional<size_t> cap;  // the largest body the handler accepts, when it says
  void operator()(ResponseWriter& w, Request& r) const { h(w, r); }
};

}  // namespace

Handler OwnBody(Handler h) { return OwnBodyHandler{std::move(h), std::nullopt}; }

// target matches the exact stored type, so wrapping a marked handler in another callable hides the
// mark and its cap.
bool ReadsOwnBody(const Handler& h) { return h.target<OwnBodyHandler>() != nullptr; }

std::optional<size_t> DeclaredBodyCap(const Handler& h) {
  const auto* own = h.target<OwnBodyHandler>();
  return own != nullptr ? own->cap : std::nullopt;
}

namespace {

// A body whose text opens as a JSON document ('{' or '[' first) and holds more values than a
// body may: refused before any handler parses it.
bool OverfullJSON(const Request& r) {
  const size_t first = r.body.find_first_not_of(" \t\r\n");
  if (first == std::string::npos || (r.body[first] != '{' && r.body[first] != '[')) return false;
  return HoldsMoreJSONValues(std::string_view(r.body).substr(first), kMaxBodyJSONValues);
}

constexpr std::string_view kTooManyValues = "request body holds too many JSON values";

}  // namespace

Handler WithBody(Handler next) {
  if (ReadsOwnBody(next)) return next;
  return [next = std::move(next)](ResponseWriter& w, Request& r) {
    r.ReadBody();
    // Only the busy failure is answered here; next must check body_status for the others.
    if (IsBodyBusy(r.body_status)) return SendBusy(w);
    if (OverfullJSON(r)) return SendError(w, 413, "BAD_REQUEST", kTooManyValues);
    next(w, r);
  };
}

Handler LimitBody(size_t max, Handler next) {
  Handler limited = [max, next = std::move(next)](ResponseWriter& w, Request& r) {
    r.ReadBody(max);  // a deferred body: no more than `max` of it is read
    if (IsBodyBusy(r.body_status)) return SendBusy(w);
    // The size is tested as well because a body read before the handler makes ReadBody a no-op,
    // and it may be complete yet longer than max.
    if (r.body.size() > max || (!r.body_status && IsBodyTooLarge(r.body_status))) {
      SendError(w, 413, "BAD_REQUEST", kBodyTooLarge);
      return;
    }
    if (OverfullJSON(r)) return SendError(w, 413, "BAD_REQUEST", kTooManyValues);
    next(w, r);
  };
  // The mark makes WithBody pass this handler through, so its unlimited ReadBody cannot run ahead
  // of the limit.
  return OwnBodyHandler{std::move(limited), max};
}

}  // namespace vt::http
