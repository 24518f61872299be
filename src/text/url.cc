/*
 * Parses a URL through a libcurl handle and copies each part into a string of its own, so the
 * result outlives the handle.
 */
#include "text/url.h"

#include <curl/curl.h>

#include <memory>

namespace vt::text {

base::Result<URLParts> ParseURL(std::string_view url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
  if (!u) return base::Internal("create URL parser failed");
  const CURLUcode rc =
      curl_url_set(u.get(), CURLUPART_URL, std::string(url).c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc == CURLUE_NO_HOST) return URLParts{};
  if (rc != CURLUE_OK) return base::InvalidArgument(curl_url_strerror(rc));
  auto part = [&](CURLUPart p) {
    char* v = nullptr;
    std::string out;
    // A part that is absent makes the call fail and leaves out empty. With flags 0 a missing port
    // isn't filled in from the scheme.
    if (curl_url_get(u.get(), p, &v, 0) == CURLUE_OK && v != nullptr) out = v;
    curl_free(v);
    return out;
  };
  return URLParts{.scheme = part(CURLUPART_SCHEME),
                  .user = part(CURLUPART_USER),
                  .password = part(CURLUPART_PASSWORD),
                  .host = part(CURLUPART_HOST),
                  .port = part(CURLUPART_PORT),
                  .path = part(CURLUPART_PATH),
                  .query = part(CURLUPART_QUERY),
                  .fragment = part(CURLUPART_FRAGMENT)};
}

}  // namespace vt::text
