// Helpers shared by the file manager's endpoint files: request bodies, the error replies and
// the JSON shapes of entries. Internal to files/.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "files/policy.h"
#include "http/request.h"

namespace vt::files::internal {

// The body as a JSON object (null counts as an empty one); nothing when it did not arrive whole
// or is no object.
std::optional<base::Json> ObjectBody(const http::Request& r);

void BadRequest(http::ResponseWriter& w, std::string_view message);
void NotFound(http::ResponseWriter& w, std::string_view message);
void Internal(http::ResponseWriter& w, std::string_view message);
void Forbidden(http::ResponseWriter& w, std::string_view message);
void SendRefusal(http::ResponseWriter& w, const Refusal& refusal);

// True when the error is the file system's "does not exist".
bool IsMissing(const base::Error& e);

// A FileEntry / details object: size, is_dir, mod_time, mode of `st` (the caller adds names).
base::Json TimeText(const struct stat& st);

}  // namespace vt::files::internal
