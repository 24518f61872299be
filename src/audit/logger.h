// AuditLogger appends one JSON object per line to the audit log: who did what, from where, and
// with what result. One instance serves the whole process; Log may be called from any thread,
// and each record is written as one whole line under the logger's lock. When the file cannot
// be opened the records go to standard error with an "[audit] " prefix instead.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/time.h"

namespace vt::audit {

// One audit record. Members are written in this order; user_id, username, resource, detail
// and request_id are left out when empty. `result` is "ok", "error" or "denied".
struct AuditEvent {
  base::Time timestamp;  // zero: the time of the Log call
  std::string event;
  std::string user_id;
  std::string username;
  std::string client_ip;
  std::string resource;
  std::string result;
  std::string detail;
  std::string protocol;
  std::string request_id;
};

class AuditLogger {
 public:
  // Opens `path` for appending (created with mode 0640, less the umask; no directory is
  // created). Never fails: an unopenable file is logged once to the process log and records
  // go to standard error. `clock` must outlive the logger.
  explicit AuditLogger(const std::string& path, const base::Clock& clock = base::RealClock::Get());
  ~AuditLogger();
  AuditLogger(const AuditLogger&) = delete;
  AuditLogger& operator=(const AuditLogger&) = delete;

  void Log(AuditEvent event);
  // Records with the current time and result "ok" / "denied" and no request id.
  void LogSuccess(std::string_view event, std::string_view user_id, std::string_view username,
                  std::string_view client_ip, std::string_view resource, std::string_view detail,
                  std::string_view protocol);
  void LogFailure(std::string_view event, std::string_view user_id, std::string_view username,
                  std::string_view client_ip, std::string_view resource, std::string_view detail,
                  std::string_view protocol);

  // Closes the file, when there is one; records logged afterwards are dropped.
  base::Status Close();

 private:
  void LogResult(std::string_view result, std::string_view event, std::string_view user_id,
                 std::string_view username, std::string_view client_ip, std::string_view resource,
                 std::string_view detail, std::string_view protocol);
  void WriteLine(std::string line);

  const base::Clock& clock_;
  mutable base::Mutex mu_;
  int fd_ VT_GUARDED_BY(mu_) = -1;  // The audit file; -1 after Close or without one.
  bool to_stderr_;                  // Set once at construction: the file could not be opened.
};

// Makes a text safe for one audit line: removes NUL and ESC, and writes line feed, carriage
// return, tab and double quote as the two-character escapes \n \r \t \".
std::string SanitizeAuditField(std::string_view s);

// A point in time as RFC 3339 text in the server's local zone ("Z" when that is UTC), with up
// to nine fractional digits.
std::string FormatLocalRFC3339Nano(base::Time t);

}  // namespace vt::audit
