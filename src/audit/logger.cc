/*
 * Turns audit events into single JSON lines and appends them to a file, or to standard error when
 * the file could not be opened. LogSuccess and LogFailure fill an event through LogResult and pass
 * it to Log, which cleans the free-text fields, settles the result value and serialises the event.
 * WriteLine is the one place that writes records; it shares the descriptor with Close under the
 * mutex.
 */
#include "audit/logger.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "base/dropped.h"
#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"

namespace vt::audit {

std::string FormatLocalRFC3339Nano(base::Time t) {
  int offset = 0;
  base::LocalCivil(t, &offset);
  // The UTC text of the shifted instant carries the local wall-clock fields; only the zone
  // suffix differs.
  std::string text = base::FormatRFC3339Nano(t + std::chrono::seconds(offset));
  // With no offset, the trailing "Z" is already correct.
  if (offset == 0) return text;
  text.pop_back();  // "Z"
  // The sign is written separately, so the divisions work on a positive number. An offset of
  // -12600 seconds gives 12600 / 3600 = 3 and 210 % 60 = 30, hence "-03:30".
  const int abs = offset < 0 ? -offset : offset;
  text += fmt::format("{}{:02d}:{:02d}", offset < 0 ? '-' : '+', abs / 3600, (abs / 60) % 60);
  return text;
}

std::string SanitizeAuditField(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '\0':
      case '\x1b':
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '"':
        out += "\\\"";
        break;
      // Everything else passes unchanged, backslashes and the bytes of multi-byte characters
      // included.
      default:
        out.push_back(c);
    }
  }
  return out;
}

AuditLogger::AuditLogger(const std::string& path, const base::Clock& clock) : clock_(clock) {
  // O_APPEND puts each write at the current end of the file, and O_CLOEXEC keeps the descriptor
  // from programs the process executes.
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
  to_stderr_ = fd_ < 0;
  if (to_stderr_) {
    base::Logf("[audit] failed to open audit log {}: {} (using stderr)", path,
               base::OSError("open", path, errno).message());
  }
}

AuditLogger::~AuditLogger() { (void)Close(); }

base::Status AuditLogger::Close() {
  base::MutexLock lock(mu_);
  if (fd_ < 0) return base::Ok();
  const int fd = fd_;
  // Cleared before closing, so a failed close is not tried again by a second call or by the
  // destructor on a number that may since belong to another file.
  fd_ = -1;
  if (::close(fd) != 0) return base::OSError("close", "audit log", errno);
  return base::Ok();
}

void AuditLogger::WriteLine(std::string line) {
  // The newline joins the text before the write, so line and ending go out in one WriteAll call
  // under the lock.
  line += '\n';
  if (to_stderr_) {
    line.insert(0, "[audit] " + base::FormatLogStamp(clock_.Now()) + " ");
  }
  base::MutexLock lock(mu_);
  // A failed record write is not reported to the caller, only logged and counted.
  if (to_stderr_) {
    base::DropError("audit record", base::WriteAll(STDERR_FILENO, line, "standard error"));
  } else if (fd_ >= 0) {
    base::DropError("audit record", base::WriteAll(fd_, line, "audit log"));
  }
}

void AuditLogger::Log(AuditEvent e) {
  if (e.timestamp.IsZero()) e.timestamp = clock_.Now();
  e.username = SanitizeAuditField(e.username);
  e.detail = SanitizeAuditField(e.detail);
  e.resource = SanitizeAuditField(e.resource);
  e.event = SanitizeAuditField(e.event);
  // An unknown result does not lose the event: a warning line is written first, then the record
  // itself with "error".
  if (e.result != "ok" && e.result != "error" && e.result != "denied") {
    WriteLine("WARN: invalid audit result value " + base::Quote(e.result) +
              ", defaulting to 'error'");
    e.result = "error";
  }

  base::Json j = base::Json::object();
  j["ts"] = FormatLocalRFC3339Nano(e.timestamp);
  j["event"] = std::move(e.event);
  if (!e.user_id.empty()) j["user_id"] = std::move(e.user_id);
  if (!e.username.empty()) j["username"] = std::move(e.username);
  j["client_ip"] = std::move(e.client_ip);
  if (!e.resource.empty()) j["resource"] = std::move(e.resource);
  j["result"] = std::move(e.result);
  if (!e.detail.empty()) j["detail"] = std::move(e.detail);
  j["protocol"] = std::move(e.protocol);
  if (!e.request_id.empty()) j["request_id"] = std::move(e.request_id);

  auto text = base::WriteJSON(j);
  // An event that cannot be serialised leaves an error line in its place, so the gap is visible in
  // the log.
  if (!text) {
    WriteLine("ERROR: failed to marshal audit event: " + text.error().message());
    return;
  }
  WriteLine(std::move(*text));
}

void AuditLogger::LogResult(std::string_view result, std::string_view event,
                            std::string_view user_id, std::string_view username,
                            std::string_view client_ip, std::string_view resource,
                            std::string_view detail, std::string_view protocol) {
  AuditEvent e;
  // Log would fill in a zero timestamp as well; setting it here fixes the time before the fields
  // are copied.
  e.timestamp = clock_.Now();
  e.event = event;
  e.user_id = user_id;
  e.username = username;
  e.client_ip = client_ip;
  e.resource = resource;
  e.result = result;
  e.detail = detail;
  e.protocol = protocol;
  Log(std::move(e));
}

void AuditLogger::LogSuccess(std::string_view event, std::string_view user_id,
                             std::string_view username, std::string_view client_ip,
                             std::string_view resource, std::string_view detail,
                             std::string_view protocol) {
  LogResult("ok", event, user_id, username, client_ip, resource, detail, protocol);
}

void AuditLogger::LogFailure(std::string_view event, std::string_view user_id,
                             std::string_view username, std::string_view client_ip,
                             std::string_view resource, std::string_view detail,
                             std::string_view protocol) {
  LogResult("denied", event, user_id, username, client_ip, resource, detail, protocol);
}

}  // namespace vt::audit
