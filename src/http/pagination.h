// Paging parameters of the list endpoints, read from a request's query string. Two forms: page
// and per_page (project, service and domain lists) and limit and offset with a caller's default
// and maximum (event feed, audit trail). Neither ever fails: a missing or unusable value takes
// its default. Stateless and thread-safe.
#pragma once

#include <cstdint>
#include <vector>

#include "http/request.h"

namespace vt::http {

inline constexpr int64_t kDefaultPerPage = 50;
inline constexpr int64_t kMaxPerPage = 100;

struct Pagination {
  int64_t page = 1;                    // 1 or more
  int64_t per_page = kDefaultPerPage;  // 1 to kMaxPerPage

  // The rows to skip: per_page * (page - 1), clamped to the int64 range.
  int64_t Offset() const;
};

// `page` (default 1; below 1 or unparsable: 1) and `per_page` (default 50; below 1 or
// unparsable: 50; above 100: 100). A value parses when it is a whole signed decimal number.
Pagination ParsePagination(const Request& r);

struct LimitOffset {
  int64_t limit = 0;
  int64_t offset = 0;
};

// `limit`: the value when it parses and is above 0, else `default_limit`; then at most
// `max_limit`. `offset`: the value when it parses and is not negative, else 0; no upper bound.
LimitOffset ParseLimitOffset(const Request& r, int64_t default_limit, int64_t max_limit);

// The items from position `offset` up to min(offset + limit, size); empty when offset is at or
// past the end.
template <typename T>
std::vector<T> PageOf(const std::vector<T>& items, int64_t offset, int64_t limit) {
  const auto total = static_cast<int64_t>(items.size());
  if (offset < 0 || offset >= total || limit <= 0) return {};
  const int64_t end = limit > total - offset ? total : offset + limit;
  return std::vector<T>(items.begin() + offset, items.begin() + end);
}

}  // namespace vt::http
