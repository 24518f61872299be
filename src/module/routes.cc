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
  return r.headers.Get("Content-Type").find("application/json") != std::string::npos;
}

}  // namespace vt::module
