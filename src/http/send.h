// Reply helpers shared by every API handler: the JSON reply envelope (success and failure) and
// server-sent events. Stateless; each call writes to the one writer it is given.
#pragma once

#include <string_view>

#include "base/json.h"
#include "http/request.h"

namespace vt::http {

// Replies `status` with {"data": data} ("{}" when data is null) and Content-Type
// "application/json", replacing any type set before. A value that cannot be encoded (NaN)
// is logged and answered with 500 and the error envelope "INTERNAL_ERROR" instead.
void SendJSON(ResponseWriter& w, int status, const base::Json* data);
inline void SendJSON(ResponseWriter& w, int status, const base::Json& data) {
  SendJSON(w, status, &data);
}
// The same with the data already written as JSON text (a reply built in one buffer).
void SendJSONText(ResponseWriter& w, int status, std::string_view data_json);

// Replies `status` with {"error": {"code": code, "message": sanitized message}}. Content-Type
// becomes "application/json" unless the caller set one before. From 500 on, as SendFault.
void SendError(ResponseWriter& w, int status, std::string_view code, std::string_view message);
// The same for a refusal whose message names a host path the caller sent (a mount source it
// may not use): the path is kept, the rest sanitized as SendError does.
void SendRefusal(ResponseWriter& w, int status, std::string_view code, std::string_view message);

// The one way a reply of 500 and up is sent: the fault goes to the process log as
// "[http] <message> (request <id>)", followed by ": <cause>" when one is given, then the reply
// is sent as SendError sends it. The id is the reply's X-Request-ID, made here and set on the
// reply when it has none, so the line a user's reply points to can be found whatever the
// route and whatever the reply's words.
void SendFault(ResponseWriter& w, int status, std::string_view code, std::string_view message,
               std::string_view cause = {});

// The reply's X-Request-ID; when it has none and its head is not yet written, a new one set on
// it ("" when none could be made).
std::string RequestIDOf(ResponseWriter& w);

// Writes one server-sent event ("event: <event>\ndata: <line>\n...\n") and flushes it. Every
// line break in `data` starts another data line.
void WriteSSE(ResponseWriter& w, std::string_view event, std::string_view data);

}  // namespace vt::http
