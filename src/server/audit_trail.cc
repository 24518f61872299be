/*
 * Reads the newest part of the audit log and turns it into the filtered, paged reply of the admin
 * endpoint. Trail parses paging and filter, ReadAuditEvents collects a window of raw lines from
 * the end of the file and decodes them, and BuildAuditTrail applies the filter, counts the summary
 * over all matches and only then cuts the page. Filters therefore see the window alone: a matching
 * record older than that is not found.
 */
#include "server/audit_trail.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "config/config.h"
#include "http/send.h"
#include "module/routes.h"

namespace vt::server {
namespace {

constexpr std::string_view kDefaultLogDir = "/var/log/morvek";

// The audit logger's own notes in its file are plain text lines, not records.
bool IsLoggerNote(std::string_view line) {
  return base::StartsWith(line, "WARN: ") || base::StartsWith(line, "ERROR: ");
}

// The zone offset of an RFC 3339 text that ParseRFC3339 has accepted.
int OffsetOf(std::string_view ts) {
  if (ts.empty() || ts.back() == 'Z' || ts.back() == 'z' || ts.size() < 6) return 0;
  const std::string_view z = ts.substr(ts.size() - 6);
  if ((z[0] != '+' && z[0] != '-') || z[3] != ':') return 0;
  // For `-05:30` this gives 5 hours and 30 minutes, 18000 + 1800 = 19800 seconds, returned as
  // -19800. The digits are not checked here, which is why the text must have passed ParseRFC3339.
  const int hours = (z[1] - '0') * 10 + (z[2] - '0');
  const int minutes = (z[4] - '0') * 10 + (z[5] - '0');
  const int offset = hours * 3600 + minutes * 60;
  return z[0] == '-' ? -offset : offset;
}

// One member as text: absent and null read as empty; any other non-text fails the line.
bool TextMember(const base::Json& obj, const char* key, std::string* out) {
  auto it = obj.find(key);
  // `out` is left as it was, so the caller has to hand in an empty string for absent and null to
  // read as empty.
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  *out = it->get<std::string>();
  return true;
}

// On false `out` may already be partly filled, since members are written one after the other; the
// caller must drop it. Members with unknown names are ignored.
bool DecodeRecord(std::string_view line, module::AuditLine* out) {
  auto parsed = base::ParseJSON(line);
  if (!parsed || !parsed->is_object()) return false;
  const base::Json& obj = *parsed;
  audit::AuditEvent& e = out->event;
  std::string ts;
  if (!TextMember(obj, "ts", &ts) || !TextMember(obj, "event", &e.event) ||
      !TextMember(obj, "user_id", &e.user_id) || !TextMember(obj, "username", &e.username) ||
      !TextMember(obj, "client_ip", &e.client_ip) || !TextMember(obj, "resource", &e.resource) ||
      !TextMember(obj, "result", &e.result) || !TextMember(obj, "detail", &e.detail) ||
      !TextMember(obj, "protocol", &e.protocol) || !TextMember(obj, "request_id", &e.request_id)) {
    return false;
  }
  // A record without `ts` is still accepted and keeps the default time. The contains test must
  // come first, because operator[] on a const object requires the key to exist.
  if (obj.contains("ts") && !obj["ts"].is_null()) {
    auto t = base::ParseRFC3339(ts);
    if (!t) return false;
    e.timestamp = *t;
    out->utc_offset = OffsetOf(ts);
  }
  return true;
}

bool Contains(std::string_view haystack_lower, std::string_view needle_lower) {
  return base::Contains(haystack_lower, needle_lower);
}

}  // namespace

std::string AuditLogPath(const config::Config* cfg) {
  const std::string dir =
      cfg != nullptr && !cfg->log_dir.empty() ? cfg->log_dir : std::string(kDefaultLogDir);
  return dir + (base::EndsWith(dir, "/") ? "" : "/") + "audit.log";
}

std::vector<module::AuditLine> ReadAuditEvents(const std::string& path, int64_t max) {
  if (max <= 0) max = kDefaultAuditWindow;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};  // Closed on every way out.
  // The size is taken once, so lines appended while this call runs are left for the next one.
  struct stat st {};
  if (::fstat(fd, &st) != 0) return {};

  // Read from the end backwards in blocks, so the cost follows the window, not the file's size.
  std::vector<std::string> window;  // Newest first.
  auto take = [&](std::string line) {
    // The carriage return goes before the length test, so a line of exactly kMaxAuditLineBytes
    // with a CRLF ending still counts as within the limit. Whatever is refused here takes no place
    // in the window.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line.size() <= kMaxAuditLineBytes && !IsLoggerNote(line)) {
      window.push_back(std::move(line));
    }
  };
  // The end of a line whose beginning lies in blocks not read yet. A line that grows past the
  // limit (one byte of slack for a carriage return) is dropped at once, so memory stays bounded.
  std::string tail;
  bool too_long = false;
  auto extend_tail = [&](std::string_view head) {
    if (too_long) return;
    // The limit is 65536, so a line may collect up to 65537 bytes here; if the extra byte is no
    // carriage return, `take` refuses the line.
    if (head.size() + tail.size() > kMaxAuditLineBytes + 1) {
      too_long = true;
      tail.clear();
      return;
    }
    tail.insert(0, head);
  };

  std::string buf(64 * 1024, '\0');
  off_t pos = st.st_size;
  while (pos > 0 && static_cast<int64_t>(window.size()) < max) {
    // A file of 150000 bytes is read as 65536 bytes at 84464, 65536 at 18928 and the remaining
    // 18928 at 0.
    const size_t n = static_cast<size_t>(std::min<off_t>(pos, static_cast<off_t>(buf.size())));
    pos -= static_cast<off_t>(n);
    const ssize_t got = ::pread(fd, buf.data(), n, pos);
    if (got != static_cast<ssize_t>(n))
      break;  // a read error or a truncated file: keep what was read
    std::string_view block(buf.data(), n);
    size_t nl;
    // Lines are cut off the block from its right end. For `a\nb\n` the first cut is the empty text
    // after the last line feed, which `take` drops, the second is `b`, and `a` stays in the block
    // because its beginning may lie in an earlier one.
    while ((nl = block.rfind('\n')) != std::string_view::npos &&
           static_cast<int64_t>(window.size()) < max) {
      extend_tail(block.substr(nl + 1));
      if (!too_long) take(std::move(tail));
      tail.clear();
      too_long = false;
      block = block.substr(0, nl);
    }
    // With the window full the block can still hold complete older lines, which must not be glued
    // to `tail` as one piece.
    if (static_cast<int64_t>(window.size()) >= max) break;
    extend_tail(block);
  }
  // The first line of the file has no line feed before it, so the loop above never hands it over
  // and it is taken here.
  if (pos == 0 && !too_long && static_cast<int64_t>(window.size()) < max) take(std::move(tail));

  std::vector<module::AuditLine> records;
  records.reserve(window.size());
  for (const std::string& line : window) {
    module::AuditLine rec;
    if (DecodeRecord(line, &rec)) records.push_back(std::move(rec));
  }
  return records;
}

base::Json AuditRecordToJSON(const module::AuditLine& record) {
  const audit::AuditEvent& e = record.event;
  base::Json j = base::Json::object();
  j["ts"] = FormatRFC3339NanoAt(e.timestamp, record.utc_offset);
  j["event"] = e.event;
  if (!e.user_id.empty()) j["user_id"] = e.user_id;
  if (!e.username.empty()) j["username"] = e.username;
  j["client_ip"] = e.client_ip;
  if (!e.resource.empty()) j["resource"] = e.resource;
  j["result"] = e.result;
  if (!e.detail.empty()) j["detail"] = e.detail;
  j["protocol"] = e.protocol;
  if (!e.request_id.empty()) j["request_id"] = e.request_id;
  return j;
}

std::string AuditResourceFamily(std::string_view resource) {
  resource = base::TrimSpace(resource);
  if (resource.empty()) return "other";
  // The colon is looked for before the path prefix, so `/api/v1/a:b` gives `/api/v1/a` and not
  // `api`. The first colon counts: `panel:user:u1` gives `panel`.
  const size_t colon = resource.find(':');
  if (colon != std::string_view::npos && colon > 0) return std::string(resource.substr(0, colon));
  if (base::StartsWith(resource, "/api/")) return "api";
  return "other";
}

AuditFilter ParseAuditFilter(const http::Request& r) {
  auto trimmed = [&](std::string_view key) { return std::string(base::TrimSpace(r.Query(key))); };
  auto lowered = [&](std::string_view key) { return base::AsciiLower(trimmed(key)); };
  // Protocol, result, family and request ID keep their case because MatchAuditFilter compares them
  // exactly; the lowered ones are searched for in lowered record text.
  AuditFilter f;
  f.protocol = trimmed("protocol");
  f.result = trimmed("result");
  f.actor = lowered("actor");
  f.resource = lowered("resource");
  f.resource_family = trimmed("resource_family");
  f.request_id = trimmed("request_id");
  f.q = lowered("q");
  return f;
}

// All conditions that are set must hold. The filter's actor, resource and q have to be lower case
// already: a filter built by hand with actor `Admin` matches nothing.
bool MatchAuditFilter(const AuditFilter& f, const audit::AuditEvent& e) {
  if (!f.protocol.empty() && e.protocol != f.protocol) return false;
  if (!f.result.empty() && e.result != f.result) return false;
  if (!f.actor.empty() && !Contains(base::AsciiLower(e.username + " " + e.user_id), f.actor)) {
    return false;
  }
  if (!f.resource.empty() && !Contains(base::AsciiLower(e.resource), f.resource)) return false;
  if (!f.resource_family.empty() && AuditResourceFamily(e.resource) != f.resource_family) {
    return false;
  }
  if (!f.request_id.empty() && e.request_id != f.request_id) return false;
  if (!f.q.empty()) {
    const std::string text = base::Join({e.event, e.username, e.user_id, e.client_ip, e.resource,
                                         e.result, e.detail, e.protocol, e.request_id},
                                        " ");
    if (!Contains(base::AsciiLower(text), f.q)) return false;
  }
  return true;
}

base::Json BuildAuditTrail(const std::vector<module::AuditLine>& records, const AuditFilter& filter,
                           const http::LimitOffset& page) {
  std::vector<module::AuditLine> matched;
  for (const auto& rec : records) {
    if (MatchAuditFilter(filter, rec.event)) matched.push_back(rec);
  }
  int64_t ok = 0, denied = 0, error = 0;
  std::map<std::string, int64_t> sources, families;
  for (const auto& rec : matched) {
    // A result other than these three adds to the count alone, so the three sums can add up to
    // less than `count`.
    ok += rec.event.result == "ok";
    denied += rec.event.result == "denied";
    error += rec.event.result == "error";
    ++sources[rec.event.protocol];
    ++families[AuditResourceFamily(rec.event.resource)];
  }
  const std::vector<module::AuditLine> items = http::PageOf(matched, page.offset, page.limit);

  base::Json list = base::Json::array();
  for (const auto& rec : items) list.push_back(AuditRecordToJSON(rec));
  base::Json sources_json = base::Json::object();
  for (const auto& [k, v] : sources) sources_json[k] = v;
  base::Json families_json = base::Json::object();
  for (const auto& [k, v] : families) families_json[k] = v;

  // Members in ascending key order, as every dictionary of the API is written.
  base::Json data = base::Json::object();
  data["items"] = std::move(list);
  data["pagination"] = {{"limit", page.limit},
                        {"offset", page.offset},
                        {"returned", static_cast<int64_t>(items.size())},
                        {"total", static_cast<int64_t>(matched.size())}};
  data["summary"] = {{"count", static_cast<int64_t>(matched.size())},
                     {"denied", denied},
                     {"error", error},
                     {"ok", ok},
                     {"resource_families", std::move(families_json)},
                     {"sources", std::move(sources_json)}};
  return data;
}

void AuditTrailPart::RegisterRoutes(module::RouteRegistrar& routes) {
  routes.Add("GET /api/v1/audit", module::ChainKind::kAdminOnly, "admin",
             module::Method(this, &AuditTrailPart::Trail));
}

void AuditTrailPart::Trail(http::ResponseWriter& w, http::Request& r) {
  const http::LimitOffset page = http::ParseLimitOffset(r, 50, 500);
  const AuditFilter filter = ParseAuditFilter(r);
  const auto records = ReadAuditEvents(path_, kAuditTrailWindow);
  http::SendJSON(w, 200, BuildAuditTrail(records, filter, page));
}

}  // namespace vt::server
