/*
 * Implements the request's accessors, the errors that mark a body as too large or refused for lack
 * of memory, and a plain-text error reply. The accessors parse the raw headers, query or path anew
 * at each call and cache nothing. The body errors share one code and are told apart by their
 * reason, which the matching predicates test.
 */
#include "http/request.h"

#include <utility>

#include "http/query.h"
#include "net/addr.h"

namespace vt::http {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool ValidCookieValueByte(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u >= 0x20 && u < 0x7f && c != '"' && c != ';' && c != '\\';
}

}  // namespace

base::Error BodyTooLargeError() {
  return base::Error(base::ErrorCode::kResourceExhausted, std::string(kBodyTooLargeMessage),
                     base::ErrorReason::kBodyTooLarge);
}

bool IsBodyTooLarge(const base::Status& status) {
  return !status.has_value() && base::IsBodyTooLarge(status.error());
}

base::Error BodyBusyError() {
  return base::Error(base::ErrorCode::kResourceExhausted, std::string(kBodyBusyMessage),
                     base::ErrorReason::kBusy);
}

bool IsBodyBusy(const base::Status& status) {
  return !status.has_value() && status.error().Is(base::ErrorReason::kBusy);
}

void Request::ReadBody(size_t cap) {
  // The pointer is cleared before the read, so a second call finds null and leaves body and
  // body_status as they are.
  BodySource* source = std::exchange(body_source, nullptr);
  if (source != nullptr) source->ReadAll(*this, cap);
}

std::string Request::RemoteIP() const { return net::HostOf(remote_addr); }

std::string Request::PathValue(std::string_view name) const {
  auto it = path_params.find(std::string(name));
  return it == path_params.end() ? std::string() : it->second;
}

std::string Request::Query(std::string_view key) const {
  // Pairs that fail to decode are skipped without notice here, so a malformed parameter looks the
  // same as an absent one.
  return QueryGet(ParseQuery(raw_query), key);
}

std::string Request::Cookie(std::string_view name) const {
  for (const auto& [key, line] : headers) {
    if (!EqualFold(key, "Cookie")) continue;
    std::string_view rest = line;
    while (!rest.empty()) {
      const size_t semi = rest.find(';');
      std::string_view part = Trim(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      const size_t eq = part.find('=');
      // Names are compared exactly, case included, unlike the header name above.
      if (eq == std::string_view::npos || Trim(part.substr(0, eq)) != name) continue;
      std::string_view value = part.substr(eq + 1);
      // One pair of enclosing quotes is removed before the check, since a quote left inside makes
      // the value invalid.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      bool valid = true;
      for (char c : value) valid = valid && ValidCookieValueByte(c);
      // An invalid value does not end the search: a later cookie of the same name, in this header
      // or the next, may still be returned.
      if (valid) return std::string(value);
    }
  }
  return "";
}

std::string Request::DecodedPath() const {
  // "%2F" becomes "/" here, so the decoded path can have more segments than the raw one.
  auto decoded = PathUnescape(path);
  return decoded ? std::move(*decoded) : path;
}

void PlainError(ResponseWriter& w, std::string_view text, int status) {
  // A length set earlier for another body would not match this text, and headers must be changed
  // before WriteHeader to take effect.
  w.header().Del("Content-Length");
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  w.header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(text);
  body += '\n';
  w.Append(body);
}

// The writer keeps what failed; nothing is left to do with it here.
void ResponseWriter::Append(std::string_view bytes) {
  if (!Write(bytes)) return;
}

void ResponseWriter::SendBuffered() {
  if (!Flush()) return;
}

}  // namespace vt::http
