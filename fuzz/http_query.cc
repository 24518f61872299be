// Query strings and escaped path segments of request targets. What an escape function writes
// must unescape to the original text.
#include "http/query.h"
#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = vt::fuzz::Text(data, size);
  vt::base::Status first_error;
  auto values = vt::http::ParseQuery(text, &first_error);
  for (const auto& [key, list] : values) (void)vt::http::QueryGet(values, key);
  (void)vt::http::QueryUnescape(text);
  (void)vt::http::PathUnescape(text);
  auto q = vt::http::QueryUnescape(vt::http::QueryEscape(text));
  if (!q || *q != text) vt::fuzz::Fail("QueryEscape does not unescape to its input", text);
  auto p = vt::http::PathUnescape(vt::http::PathEscape(text));
  if (!p || *p != text) vt::fuzz::Fail("PathEscape does not unescape to its input", text);
  return 0;
}
