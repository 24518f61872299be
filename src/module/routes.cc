#include "module/routes.h"

namespace vt::module {

std::string_view ChainName(ChainKind kind) {
  switch (kind) {
    case ChainKind::kPublic:
      return "public";
    case ChainKind::kSessionOnly:
      return "session-only";
    case ChainKind::kPasswordChange:
      return "password-change";
    case ChainKind::kViewer:
      return "viewer";
    case ChainKind::kMutation:
      return "mutation";
    case ChainKind::kMutationJSON:
      return "mutation+json";
    case ChainKind::kAdminOnly:
      return "admin-only";
  }
  return "unknown";
}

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
