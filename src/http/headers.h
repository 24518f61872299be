// Headers is the header list of a request or a reply: a multi-map from names to values that
// ignores ASCII case in names, keeps insertion order and stores names in canonical form
// ("content-type" becomes "Content-Type"). A plain value type; not synchronized.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vt::http {

class Headers {
 public:
  using Entry = std::pair<std::string, std::string>;
  using const_iterator = std::vector<Entry>::const_iterator;

  // The first value of `name`, or "".
  std::string Get(std::string_view name) const;
  // The first value of `name`, or null; no copy.
  const std::string* Find(std::string_view name) const;
  bool Has(std::string_view name) const { return Find(name) != nullptr; }
  std::vector<std::string> Values(std::string_view name) const;

  // Replaces every value of `name` by `value` (at the place of the first one).
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  void clear() { entries_.clear(); }

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }

 private:
  std::vector<Entry> entries_;
};

// "content-type" -> "Content-Type"; names holding characters outside the token set stay as
// they are.
std::string CanonicalHeaderKey(std::string_view name);
// ASCII case-insensitive equality, without allocating.
bool EqualFold(std::string_view a, std::string_view b);
// Whether a comma-separated header value (such as Connection) holds `token`, ignoring case.
bool HeaderHasToken(std::string_view value, std::string_view token);

}  // namespace vt::http
