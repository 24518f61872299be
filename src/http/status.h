// Status reason phrases and the HTTP date form ("Mon, 02 Jan 2006 15:04:05 GMT"). Stateless and
// thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "base/time.h"

namespace vt::http {

// "Not Found" for 404; "" for codes without a standard phrase.
std::string_view StatusText(int code);

// The IMF-fixdate form used by Date, Last-Modified and Expires.
std::string FormatHTTPDate(base::Time t);
// Accepts the IMF-fixdate, RFC 850 and asctime forms.
base::Result<base::Time> ParseHTTPDate(std::string_view text);

}  // namespace vt::http
