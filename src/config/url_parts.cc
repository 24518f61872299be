/*
 * Runs the text through Boost.URL's RFC 3986 parser and copies each piece into a string of its
 * own, so the result does not depend on the caller's text staying alive.
 */
#include "config/url_parts.h"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "base/strings.h"

namespace vt::config::internal {

std::optional<URLParts> ParseURL(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed) return std::nullopt;
  const boost::urls::url_view& u = *parsed;
  URLParts out;
  out.scheme = base::AsciiLower(std::string_view(u.scheme()));
  out.has_authority = u.has_authority();
  out.host = std::string(std::string_view(u.encoded_host_and_port()));
  out.has_port = u.has_port();
  out.port = std::string(std::string_view(u.port()));
  // Host and port arrive as one piece: "a.test:8080" loses four digits and the colon.
  if (out.has_port) out.host.resize(out.host.size() - out.port.size() - 1);
  out.has_userinfo = u.has_userinfo();
  out.has_query = u.has_query();
  out.has_fragment = u.has_fragment();
  out.path = std::string(std::string_view(u.encoded_path()));
  return out;
}

}  // namespace vt::config::internal
