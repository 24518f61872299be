/*
 * Keeps headers as a flat list of name and value pairs, scanned from the front on each lookup.
 * Matching goes through EqualFold, so the spelling of a stored name doesn't affect it; Set and Add
 * canonicalize a name only when they append an entry. The free functions also serve callers that
 * compare tokens in header values.
 */
#include "http/headers.h"

#include <algorithm>

namespace vt::http {
namespace {

// Plain ASCII arithmetic, independent of the locale; bytes outside A to Z pass unchanged.
char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char Upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  if (!std::all_of(out.begin(), out.end(), IsTokenChar)) return out;
  bool upper = true;
  for (char& c : out) {
    c = upper ? Upper(c) : Lower(c);
    // The next letter is raised only after a dash: "x-request-ID" becomes "X-Request-Id".
    upper = c == '-';
  }
  return out;
}

bool HeaderHasToken(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    const size_t comma = value.find(',');
    std::string_view part = value.substr(0, comma);
    while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
    while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
    if (EqualFold(part, token)) return true;
    // Needed to end the loop: with no comma left, comma + 1 would wrap to 0 and value would never
    // shrink.
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// The pointer aims into the list, so don't hold it across Set, Add, Del or clear.
const std::string* Headers::Find(std::string_view name) const {
  for (const auto& e : entries_) {
    if (EqualFold(e.first, name)) return &e.second;
  }
  return nullptr;
}

std::string Headers::Get(std::string_view name) const {
  const std::string* v = Find(name);
  return v ? *v : std::string();
}

std::vector<std::string> Headers::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& e : entries_) {
    if (EqualFold(e.first, name)) out.push_back(e.second);
  }
  return out;
}

void Headers::Set(std::string_view name, std::string_view value) {
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const Entry& e) { return EqualFold(e.first, name); });
  if (it == entries_.end()) {
    entries_.emplace_back(CanonicalHeaderKey(name), std::string(value));
    return;
  }
  // The first entry keeps its place and its stored name; later duplicates are then removed.
  it->second.assign(value);
  auto rest = std::remove_if(std::next(it), entries_.end(),
                             [&](const Entry& e) { return EqualFold(e.first, name); });
  entries_.erase(rest, entries_.end());
}

// Appends even when the name exists, so Values can return several while Get still sees the first.
void Headers::Add(std::string_view name, std::string_view value) {
  entries_.emplace_back(CanonicalHeaderKey(name), std::string(value));
}

void Headers::Del(std::string_view name) {
  entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                [&](const Entry& e) { return EqualFold(e.first, name); }),
                 entries_.end());
}

}  // namespace vt::http
