// multipart/form-data uploads: the input is a Content-Type line, a line break and the body.
// Every part the parser gives lies inside the body it was given.
#include "http/headers.h"
#include "http/multipart.h"
#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = vt::fuzz::Text(data, size);
  const size_t lf = text.find('\n');
  const std::string_view type = text.substr(0, lf);
  const std::string_view body =
      lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
  bool found = false;
  (void)vt::http::HeaderParam(type, "boundary", &found);
  (void)vt::http::HeaderHasToken(type, "multipart");
  auto boundary = vt::http::MultipartBoundary(type);
  if (!boundary) return 0;
  auto parts = vt::http::ParseMultipart(body, *boundary);
  if (!parts) return 0;
  for (const auto& part : *parts) {
    if (!part.data.empty() && (part.data.data() < body.data() ||
                               part.data.data() + part.data.size() > body.data() + body.size())) {
      vt::fuzz::Fail("part data outside the body", part.data);
    }
    for (const auto& [name, value] : part.headers) {
      (void)vt::http::HeaderParam(value, "name");
      (void)vt::http::HeaderParam(value, "filename");
    }
  }
  return 0;
}
