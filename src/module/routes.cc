#include "module/routes.h"

namespace vt::module {

bool HasJSONContentType(const http::Request& r) {
  // The media type is what stands before the first ";" (parameters such as a charset follow),
  // without the blanks around it; type and subtype are case-insensitive.
  const std::string value = r.headers.Get("Content-Type");
  std::string_view type = std::string_view(value).substr(0, value.find(';'));
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  return http::EqualFold(type, "application/json");
}

}  // namespace vt::module
