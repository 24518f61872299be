#include "http/error_reply.h"

#include "http/send.h"

namespace vt::http {
namespace {

// A failure whose text is the server's business: a fault of its own (500 and up) or a failed
// system call, whose message names a host path.
bool HidesText(const base::Error& err) {
  return StatusFor(err).status >= 500 || base::IsSystemCall(err);
}

// A write the disk refused is the server's failure whatever the route answers for others: 507
// with the step and "the disk is full" for want of space, 503 with the step and "the disk is
// read-only" for a file system that takes no writes, so the operator knows what to mend.
bool SentDiskFault(ResponseWriter& w, const base::Error& err, std::string_view public_message) {
  const std::optional<DiskFault> fault = DiskFaultOf(err);
  if (!fault) return false;
  SendFault(w, fault->status, fault->code,
            std::string(public_message) + ": " + std::string(fault->reason), err.message());
  return true;
}

}  // namespace

std::optional<DiskFault> DiskFaultOf(const base::Error& err) {
  if (base::IsDiskFull(err)) return DiskFault{507, "INSUFFICIENT_STORAGE", base::kDiskFullMessage};
  if (base::IsReadOnlyDisk(err)) return DiskFault{503, "UNAVAILABLE", base::kReadOnlyDiskMessage};
  return std::nullopt;
}

ErrorStatus StatusFor(const base::Error& err) {
  switch (err.code()) {
    case base::ErrorCode::kInvalidArgument:
      return {400, "BAD_REQUEST"};
    case base::ErrorCode::kUnauthenticated:
      return {401, "UNAUTHORIZED"};
    case base::ErrorCode::kPermissionDenied:
      return {403, "FORBIDDEN"};
    case base::ErrorCode::kNotFound:
      return {404, "NOT_FOUND"};
    case base::ErrorCode::kAlreadyExists:
    case base::ErrorCode::kFailedPrecondition:
      return {409, "CONFLICT"};
    case base::ErrorCode::kResourceExhausted:
      if (base::IsBodyTooLarge(err)) return {413, "BAD_REQUEST"};
      if (base::IsDiskFull(err)) return {507, "INSUFFICIENT_STORAGE"};
      return {429, "RATE_LIMITED"};
    case base::ErrorCode::kUnavailable:
      return {503, "UNAVAILABLE"};
    case base::ErrorCode::kInternal:
      break;
  }
  return {500, "INTERNAL_ERROR"};
}

void SendErrorFor(ResponseWriter& w, const base::Error& err, std::string_view public_message) {
  if (SentDiskFault(w, err, public_message)) return;
  const ErrorStatus s = StatusFor(err);
  if (s.status < 500) {
    SendError(w, s.status, s.code, err.message());
    return;
  }
  SendFault(w, s.status, s.code, public_message, err.message());
}

void SendInternalError(ResponseWriter& w, std::string_view public_message, const base::Error& err) {
  if (SentDiskFault(w, err, public_message)) return;
  SendFault(w, 500, "INTERNAL_ERROR", public_message, err.message());
}

void SendErrorAs(ResponseWriter& w, int status, std::string_view code, const base::Error& err,
                 std::string_view public_message) {
  if (SentDiskFault(w, err, public_message)) return;
  if (!HidesText(err)) {
    SendError(w, status, code, err.message());
    return;
  }
  SendFault(w, status, code, public_message, err.message());
}

void SendStepFailure(ResponseWriter& w, std::string_view what, const base::Error& err) {
  if (SentDiskFault(w, err, what)) return;
  if (!HidesText(err)) {
    // Worded by the system, so the reply says it whole; the log has it with the request's id.
    SendFault(w, 500, "INTERNAL_ERROR", base::Wrap(err, what).message());
    return;
  }
  SendInternalError(w, what, err);
}

}  // namespace vt::http
