// The JSON reply envelope: the one body shape of every API reply. A success is {"data":...}
// (or {} without a value), a failure {"error":{"code":...,"message":...}}; each body ends with
// a line feed. The HTTP layer sends these bodies with the status its caller chooses. Error
// messages are passed through SanitizeErrorMessage so clients never read paths, SQL or
// container-runtime internals. Stateless and thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace vt::request {

// The success body. `data` null means no value ("{}\n"); a given Json null is written as
// {"data":null}. Fails only when the value cannot be encoded (NaN or infinite numbers).
base::Result<std::string> EncodeSuccessBody(const base::Json* data);
// The success body around a value already written as JSON text.
std::string EncodeSuccessText(std::string_view data_json);

// The failure body of a reply with `status`; `message` is replaced by SanitizeErrorMessage's
// result, `code` is sent as given. `names_callers_path`: the message names a host path that the
// caller sent itself (a refused mount source), which it may read back.
std::string EncodeErrorBody(std::string_view code, std::string_view message, int status = 500,
                            bool names_callers_path = false);

// The text a client may see in place of `message` in a reply with `status`: "an internal error
// occurred" for messages naming host paths, holding "%", a source position or a crash trace;
// "a database error occurred" for SQL; "a container management error occurred" for the
// container engine's own words. From 500 on that is any message naming Docker or containers;
// below 500 (the node's refusals: validation, permission, a missing record) only one that
// carries the engine's reply or names its daemon, so the node's own rules about stack files
// and containers reach the user. Otherwise the message unchanged.
// With `names_callers_path`, host paths are let through (the rest is checked as before).
std::string SanitizeErrorMessage(std::string_view message, int status = 500,
                                 bool names_callers_path = false);

}  // namespace vt::request
