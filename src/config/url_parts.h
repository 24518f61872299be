// The parts of an absolute URL that the configuration rules look at (CORS origins, the mesh
// coordinator URL). Internal to the config library; pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vt::config::internal {

struct URLParts {
  std::string scheme;  // Lower case.
  std::string host;    // As written; IPv6 literals keep their brackets.
  std::string port;    // As written, without the colon.
  bool has_authority = false;
  bool has_port = false;
  bool has_userinfo = false;
  bool has_query = false;
  bool has_fragment = false;
  std::string path;
};

// The parts of an RFC 3986 URI with a scheme, or nothing when the text is not one.
std::optional<URLParts> ParseURL(std::string_view text);

}  // namespace vt::config::internal
