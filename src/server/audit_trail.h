// The audit log read back: one tail reader (newest records first, bounded memory) shared by the
// audit trail endpoint, the event feed and the activity timelines, and the admin-only audit trail
// endpoint with its filters, paging and summary. The reader opens the file anew on every call and
// takes no lock: the logger appends whole lines, and a line still being written does not decode
// and is skipped. Stateless and thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "audit/logger.h"
#include "base/json.h"
#include "http/pagination.h"
#include "http/request.h"
#include "module/events.h"
#include "module/part.h"

namespace vt::config {
struct Config;
}

namespace vt::server {

// Lines longer than this are not records; the reader skips them and reads on.
inline constexpr size_t kMaxAuditLineBytes = 64 * 1024;
// The window of ReadAuditEvents when the caller asks for 0 or fewer.
inline constexpr int64_t kDefaultAuditWindow = 100;
// The records the audit trail endpoint looks at.
inline constexpr int64_t kAuditTrailWindow = 1000;

// "audit.log" in the configured log directory; "/var/log/morvek/audit.log" without one.
std::string AuditLogPath(const config::Config* cfg);

// The newest `max` records of the audit log at `path` (0 or fewer: 100), newest first. Keeps a
// window of the last `max` non-empty lines, leaving out the logger's plain "WARN: " and
// "ERROR: " lines and lines longer than kMaxAuditLineBytes; lines of the window that do not
// decode (not a JSON object, a member of the wrong type, a `ts` that is not RFC 3339) are
// dropped, so fewer than `max` records may come back. A file that cannot be opened gives none.
std::vector<module::AuditLine> ReadAuditEvents(const std::string& path, int64_t max);

// The record in the audit log's own line format (optional members left out when empty, `ts`
// with its recorded zone offset).
base::Json AuditRecordToJSON(const module::AuditLine& record);
using base::FormatRFC3339NanoAt;

// "kind" of "kind:id" (a colon after the first character), "api" for paths under "/api/",
// "other" otherwise (also for the empty resource).
std::string AuditResourceFamily(std::string_view resource);

// The query filters of the audit trail; empty values place no condition. actor, resource and
// q are lower-cased.
struct AuditFilter {
  std::string protocol, result, actor, resource, resource_family, request_id, q;
};
AuditFilter ParseAuditFilter(const http::Request& r);
bool MatchAuditFilter(const AuditFilter& f, const audit::AuditEvent& e);

// The reply document {items, pagination, summary} over `records` (newest first).
base::Json BuildAuditTrail(const std::vector<module::AuditLine>& records, const AuditFilter& filter,
                           const http::LimitOffset& page);

// GET /api/v1/audit (admin-only chain): the newest records of the audit log the server writes
// at `audit_log_path`, filtered and paged.
class AuditTrailPart final : public module::Part {
 public:
  explicit AuditTrailPart(std::string audit_log_path) : path_(std::move(audit_log_path)) {}

  std::string_view Name() const override { return "audit trail"; }
  void RegisterRoutes(module::RouteRegistrar& routes) override;

 private:
  void Trail(http::ResponseWriter& w, http::Request& r);

  const std::string path_;
};

}  // namespace vt::server
