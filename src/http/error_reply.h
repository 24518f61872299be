// The one mapping from an error's code to the status and envelope code of an API reply, for a
// handler that answers a failure it did not word itself. Replies of 500 and above never
// carry the error's text (it may name a path or a query): they say `public_message` and the
// detail goes to the process log. Stateless; safe from any thread.
#pragma once

#include <optional>
#include <string_view>

#include "base/result.h"
#include "http/request.h"

namespace vt::http {

struct ErrorStatus {
  int status;
  std::string_view code;  // the envelope's error code
};

// InvalidArgument 400 "BAD_REQUEST", Unauthenticated 401 "UNAUTHORIZED", PermissionDenied 403
// "FORBIDDEN", NotFound 404 "NOT_FOUND", AlreadyExists and FailedPrecondition 409 "CONFLICT",
// ResourceExhausted 429 "RATE_LIMITED" (413 "BAD_REQUEST" for a body over its cap),
// Unavailable 503 "UNAVAILABLE", Internal 500 "INTERNAL_ERROR"; a full disk (base::IsDiskFull)
// 507 "INSUFFICIENT_STORAGE". Every Send* below answers a disk fault (DiskFaultOf) with its
// status and "<public message or step>: <reason>", whatever status the route gives other
// failures.
ErrorStatus StatusFor(const base::Error& err);

// A write the disk refused, as every reply tells it: a full disk (base::IsDiskFull) 507
// "INSUFFICIENT_STORAGE" "the disk is full", a read-only one (base::IsReadOnlyDisk) 503
// "UNAVAILABLE" "the disk is read-only". None for any other error.
struct DiskFault {
  int status;
  std::string_view code;
  std::string_view reason;  // the words after "<step>: "
};
std::optional<DiskFault> DiskFaultOf(const base::Error& err);

// Answers `err` with the envelope of StatusFor: below 500 with the error's message, from 500
// on with `public_message` while "[http] <public_message>: <detail>" goes to the process log.
void SendErrorFor(ResponseWriter& w, const base::Error& err,
                  std::string_view public_message = "internal error");

// Answers 500 "INTERNAL_ERROR" `public_message` whatever the code of `err`, for a step whose
// failure is the server's fault by nature (ending sessions); the detail goes to the log.
void SendInternalError(ResponseWriter& w, std::string_view public_message, const base::Error& err);

// Answers `status` and `code` as the route defines them for a failure, with the error's own
// message when it is a refusal worded by the system (StatusFor below 500 and no failed system
// call: a missing row, a column it does not take) and with `public_message` otherwise, the
// detail going to the log.
void SendErrorAs(ResponseWriter& w, int status, std::string_view code, const base::Error& err,
                 std::string_view public_message = "internal error");

// Answers 500 "INTERNAL_ERROR" for a step `what` ("failed to start database") that failed with
// `err`: "<what>: <message>" for a refusal worded by the system (as SendErrorAs), `what` alone
// otherwise (a daemon fault, a transport, engine or file-system error), the detail going to the
// log.
void SendStepFailure(ResponseWriter& w, std::string_view what, const base::Error& err);

}  // namespace vt::http
