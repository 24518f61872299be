// URL escaping and query strings as browsers and HTTP clients write them: percent escapes, "+"
// for a blank in queries, "&"-separated key=value pairs. Stateless and thread-safe.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace vt::http {

// Query parameters: every value of each key, in the order they appeared.
using QueryValues = std::map<std::string, std::vector<std::string>, std::less<>>;

// Decodes a query component: "%41" -> "A", "+" -> " ". A malformed escape is an error.
base::Result<std::string> QueryUnescape(std::string_view s);
// Decodes a path or path segment: "%2F" -> "/", "+" stays.
base::Result<std::string> PathUnescape(std::string_view s);
// Encodes text for use as a query key or value ("a b&c" -> "a+b%26c").
std::string QueryEscape(std::string_view s);
// Encodes text for use as one path segment ("a b/c" -> "a%20b%2Fc").
std::string PathEscape(std::string_view s);

// Parses "a=1&b=2&a=3". Pairs that fail to decode, and keys holding ";", are skipped; the first
// such problem is stored in `first_error` when given.
QueryValues ParseQuery(std::string_view raw_query, base::Status* first_error = nullptr);
// The first value of `key` in `values`, or "".
std::string QueryGet(const QueryValues& values, std::string_view key);

}  // namespace vt::http
