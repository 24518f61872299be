/*
 * Turns query parameters into paging values that need no error handling. QueryInt reports missing
 * and unparsable text alike as no value, so the parse functions simply keep their defaults.
 */
#include "http/pagination.h"

#include <limits>
#include <optional>
#include <string>

#include "base/strings.h"

namespace vt::http {
namespace {

std::optional<int64_t> QueryInt(const Request& r, std::string_view key) {
  const std::string text = r.Query(key);
  long long v = 0;
  if (text.empty() || !base::ParseInt64(text, &v)) return std::nullopt;
  return static_cast<int64_t>(v);
}

}  // namespace

int64_t Pagination::Offset() const {
  if (page <= 1 || per_page <= 0) return 0;
  // Dividing first avoids overflowing the product. With per_page 100, a page - 1 above
  // 92233720368547758 gives the int64 maximum.
  if (page - 1 > std::numeric_limits<int64_t>::max() / per_page) {
    return std::numeric_limits<int64_t>::max();
  }
  return per_page * (page - 1);
}

Pagination ParsePagination(const Request& r) {
  Pagination p;
  if (auto page = QueryInt(r, "page"); page && *page >= 1) p.page = *page;
  if (auto per = QueryInt(r, "per_page"); per && *per >= 1) {
    p.per_page = *per > kMaxPerPage ? kMaxPerPage : *per;
  }
  return p;
}

LimitOffset ParseLimitOffset(const Request& r, int64_t default_limit, int64_t max_limit) {
  LimitOffset lo;
  lo.limit = default_limit;
  if (auto limit = QueryInt(r, "limit"); limit && *limit > 0) lo.limit = *limit;
  // Applied last so that it also limits the caller's default: default 300 with maximum 200 gives
  // 200.
  if (lo.limit > max_limit) lo.limit = max_limit;
  if (auto offset = QueryInt(r, "offset"); offset && *offset >= 0) lo.offset = *offset;
  return lo;
}

}  // namespace vt::http
