#include "base/result.h"

#include <cerrno>
#include <cstring>

namespace vt::base {

std::string_view ErrorCodeName(ErrorCode code) {
  switch (code) {
    case ErrorCode::kInvalidArgument: return "InvalidArgument";
    case ErrorCode::kNotFound: return "NotFound";
    case ErrorCode::kAlreadyExists: return "AlreadyExists";
    case ErrorCode::kPermissionDenied: return "PermissionDenied";
    case ErrorCode::kUnauthenticated: return "Unauthenticated";
    case ErrorCode::kFailedPrecondition: return "FailedPrecondition";
    case ErrorCode::kResourceExhausted: return "ResourceExhausted";
    case ErrorCode::kUnavailable: return "Unavailable";
    case ErrorCode::kInternal: return "Internal";
  }
  return "Unknown";
}

Error Wrap(const Error& err, std::string_view context) {
  std::string msg(context);
  msg += ": ";
  msg += err.message();
  return Error(err.code(), std::move(msg), err.reason());
}

Error WithReason(Error err, ErrorReason reason) {
  return Error(err.code(), err.message(), reason);
}

Error OSError(std::string_view what, std::string_view path, int errnum) {
  ErrorCode code = ErrorCode::kInternal;
  switch (errnum) {
    case ENOENT: code = ErrorCode::kNotFound; break;
    case EEXIST: code = ErrorCode::kAlreadyExists; break;
    case EACCES:
    case EPERM: code = ErrorCode::kPermissionDenied; break;
    case ENOSPC: code = ErrorCode::kResourceExhausted; break;
    case EINVAL:
    case ENOTDIR:
    case EISDIR:
    case ELOOP: code = ErrorCode::kInvalidArgument; break;
    default: break;
  }
  std::string msg(what);
  if (!path.empty()) {
    msg += " ";
    msg += path;
  }
  msg += ": ";
  msg += std::strerror(errnum);
  return Error(code, std::move(msg), ErrorReason::kSystemCall);
}

}  // namespace vt::base
