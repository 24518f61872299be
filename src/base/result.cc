/*
 * Builds new errors from old ones or from an errno. Wrap and WithReason leave their source
 * unchanged, and OSError sorts system failures into the codes that callers test.
 */
#include "base/result.h"

#include <cerrno>
#include <cstring>

namespace vt::base {

Error Wrap(const Error& err, std::string_view context) {
  std::string msg(context);
  msg += ": ";
  msg += err.message();
  return Error(err.code(), std::move(msg), err.reason());
}

Error WithReason(Error err, ErrorReason reason) { return Error(err.code(), err.message(), reason); }

Error OSError(std::string_view what, std::string_view path, int errnum) {
  ErrorCode code = ErrorCode::kInternal;
  switch (errnum) {
    case ENOENT:
      code = ErrorCode::kNotFound;
      break;
    case EEXIST:
      code = ErrorCode::kAlreadyExists;
      break;
    case EACCES:
    case EPERM:
      code = ErrorCode::kPermissionDenied;
      break;
    // Together with kSystemCall below, this code is what IsDiskFull looks for; EROFS pairs up
    // likewise for IsReadOnlyDisk.
    case ENOSPC:
    case EDQUOT:
      code = ErrorCode::kResourceExhausted;
      break;
    case EROFS:
      code = ErrorCode::kUnavailable;
      break;
    case EINVAL:
    case ENOTDIR:
    case EISDIR:
    case ELOOP:
      code = ErrorCode::kInvalidArgument;
      break;
    // An errno not listed above stays kInternal.
    default:
      break;
  }
  std::string msg(what);
  // An empty path adds no second space: "open: <cause>".
  if (!path.empty()) {
    msg += " ";
    msg += path;
  }
  msg += ": ";
  msg += std::strerror(errnum);
  return Error(code, std::move(msg), ErrorReason::kSystemCall);
}

}  // namespace vt::base
