// Absolute URLs taken apart by libcurl's URL parser, the reading the node's HTTP client gives
// the same text when it sends a request. The one URL parser of the node: a URL that the
// configuration checks is read as it will be sent. Stateless and thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace vt::text {

// The parts of an absolute URL as libcurl reads them: the scheme and host keep their letter
// case, a percent-encoded host is decoded and a numeric one written in dotted form, a port has
// no leading zeros, and the path is "/" at least. A part the URL does not have is empty, and so
// is one it has empty ("https://@host", "https://host/?").
struct URLParts {
  std::string scheme, user, password, host, port, path, query, fragment;
};

// Any scheme is read. A text that is not an absolute URL fails with libcurl's reason
// (InvalidArgument); one with a scheme but no host gives empty parts, so that a caller's
// check of the host covers both.
base::Result<URLParts> ParseURL(std::string_view url);

}  // namespace vt::text
