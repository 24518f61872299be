// Parsing of multipart/form-data request bodies (browser form uploads): the boundary from the
// Content-Type, then each part's headers, form field name, optional file name and content.
// Parts refer into the body they were parsed from, which must outlive them. Stateless.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "http/headers.h"

namespace vt::http {

struct FormPart {
  Headers headers;
  std::string name;      // the Content-Disposition "name" parameter
  std::string filename;  // its "filename" parameter; empty for a plain field
  bool is_file = false;  // a "filename" parameter was present
  std::string_view data;
};

// The boundary of a "multipart/form-data" Content-Type, or InvalidArgument.
base::Result<std::string> MultipartBoundary(std::string_view content_type);

// The most parts one body may hold.
inline constexpr size_t kMaxFormParts = 1000;

// The parts of `body`, in order. Fails (InvalidArgument) on a missing first boundary, a part
// without its header end, a header line without ":", a body that ends before the closing
// boundary, or more than `max_parts` parts.
base::Result<std::vector<FormPart>> ParseMultipart(std::string_view body, std::string_view boundary,
                                                   size_t max_parts = kMaxFormParts);

// The value of parameter `key` (case-insensitive) of a header value such as
// `form-data; name="files"; filename="a.txt"`; quoted values lose their quotes and escapes.
// `found` tells whether the parameter was present.
std::string HeaderParam(std::string_view value, std::string_view key, bool* found = nullptr);

}  // namespace vt::http
