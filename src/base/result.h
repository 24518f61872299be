// Result<T> holds either a value or an Error (a canonical code and a message). Errors are values
// that climb the call stack and gain context through Wrap ("open store: <cause>"). The member
// names follow std::expected so the type can become an alias once the toolchain allows.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace vt::base {

enum class ErrorCode {
  kInvalidArgument,
  kNotFound,
  kAlreadyExists,
  kPermissionDenied,
  kUnauthenticated,
  kFailedPrecondition,
  kResourceExhausted,
  kUnavailable,
  kInternal,
};

// The few conditions that callers branch on. The message is for people; code tests the reason
// (through the predicates below), never the message text. Wrap keeps it.
enum class ErrorReason {
  kNone,
  kTimeout,                // A deadline passed (a connection read or write).
  kClosed,                 // The resource was closed (a listener, a connection, the store).
  kNoRows,                 // A query that needs one row found none.
  kUniqueViolation,        // An insert or update hit a unique or primary-key constraint.
  kBodyTooLarge,           // A request body exceeded its cap.
  kMisconfigured,          // A file or setting of the node's own is at fault, not the request.
  kSystemCall,             // An operating-system call failed (OSError); the message names its path.
  kBusy,                   // A budget shared by all callers is spent for now; a retry may succeed.
  kEngineRefused,          // The Docker engine refused the request as the caller's (404, 400, 409).
  kMountRefused,           // A mount rule refused a host path; the message names only that path.
  kEncryptedBackupsExist,  // A key rotation would leave encrypted backups unreadable.
};

class [[nodiscard]] Error {
 public:
  Error(ErrorCode code, std::string message, ErrorReason reason = ErrorReason::kNone)
      : code_(code), reason_(reason), message_(std::move(message)) {}

  ErrorCode code() const { return code_; }
  ErrorReason reason() const { return reason_; }
  const std::string& message() const { return message_; }
  bool Is(ErrorCode code) const { return code_ == code; }
  bool Is(ErrorReason reason) const { return reason_ == reason; }

 private:
  ErrorCode code_;
  ErrorReason reason_;
  std::string message_;
};

// Adds the failed step in front of the message: Wrap(err, "open store") -> "open store: <msg>".
// The code and the reason are kept.
Error Wrap(const Error& err, std::string_view context);
// The same error with `reason` set.
Error WithReason(Error err, ErrorReason reason);

inline bool IsTimeout(const Error& err) { return err.Is(ErrorReason::kTimeout); }
inline bool IsClosed(const Error& err) { return err.Is(ErrorReason::kClosed); }
inline bool IsNoRows(const Error& err) { return err.Is(ErrorReason::kNoRows); }
inline bool IsUniqueViolation(const Error& err) { return err.Is(ErrorReason::kUniqueViolation); }
inline bool IsBodyTooLarge(const Error& err) { return err.Is(ErrorReason::kBodyTooLarge); }
inline bool IsMisconfigured(const Error& err) { return err.Is(ErrorReason::kMisconfigured); }
inline bool IsSystemCall(const Error& err) { return err.Is(ErrorReason::kSystemCall); }
// A write the file system refused for want of space (ENOSPC, EDQUOT, a full store): OSError and
// DiskFull give it, and a reply says "the disk is full" (kDiskFullMessage) for it.
inline bool IsDiskFull(const Error& err) {
  return err.Is(ErrorCode::kResourceExhausted) && err.Is(ErrorReason::kSystemCall);
}
inline constexpr std::string_view kDiskFullMessage = "the disk is full";
// A write the file system refused because it is mounted read-only (EROFS, as after an I/O error
// remounted it so, or a store that can no longer write its file): OSError and ReadOnlyDisk give
// it, and a reply says "the disk is read-only" (kReadOnlyDiskMessage) for it.
inline bool IsReadOnlyDisk(const Error& err) {
  return err.Is(ErrorCode::kUnavailable) && err.Is(ErrorReason::kSystemCall);
}
inline constexpr std::string_view kReadOnlyDiskMessage = "the disk is read-only";

inline Error InvalidArgument(std::string m) { return {ErrorCode::kInvalidArgument, std::move(m)}; }
inline Error NotFound(std::string m) { return {ErrorCode::kNotFound, std::move(m)}; }
inline Error AlreadyExists(std::string m) { return {ErrorCode::kAlreadyExists, std::move(m)}; }
inline Error PermissionDenied(std::string m) {
  return {ErrorCode::kPermissionDenied, std::move(m)};
}
inline Error Unauthenticated(std::string m) { return {ErrorCode::kUnauthenticated, std::move(m)}; }
inline Error FailedPrecondition(std::string m) {
  return {ErrorCode::kFailedPrecondition, std::move(m)};
}
inline Error ResourceExhausted(std::string m) {
  return {ErrorCode::kResourceExhausted, std::move(m)};
}
inline Error Unavailable(std::string m) { return {ErrorCode::kUnavailable, std::move(m)}; }
inline Error Internal(std::string m) { return {ErrorCode::kInternal, std::move(m)}; }
// An OS failure: "<what> <path>: <strerror(errnum)>", code chosen from errno, reason
// kSystemCall.
Error OSError(std::string_view what, std::string_view path, int errnum);
// A full file system reported by a library rather than a system call (SQLite's SQLITE_FULL).
inline Error DiskFull(std::string m) {
  return {ErrorCode::kResourceExhausted, std::move(m), ErrorReason::kSystemCall};
}
// A read-only file system reported by a library rather than a system call (SQLite's
// SQLITE_READONLY, or an I/O error whose system error is EROFS).
inline Error ReadOnlyDisk(std::string m) {
  return {ErrorCode::kUnavailable, std::move(m), ErrorReason::kSystemCall};
}

// Tag for constructing a failed Result, as std::unexpected does.
struct Unexpected {
  Error error;
};

template <typename T>
class [[nodiscard]] Result {
 public:
  using value_type = T;

  Result(const T& v) : v_(std::in_place_index<0>, v) {}                     // NOLINT
  Result(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}               // NOLINT
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}             // NOLINT
  Result(Unexpected u) : v_(std::in_place_index<1>, std::move(u.error)) {}  // NOLINT
  template <typename U, typename = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                                    !std::is_same_v<std::decay_t<U>, T> &&
                                                    !std::is_same_v<std::decay_t<U>, Error> &&
                                                    !std::is_same_v<std::decay_t<U>, Result>>>
  Result(U&& u) : v_(std::in_place_index<0>, T(std::forward<U>(u))) {}  // NOLINT

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  template <typename U>
  T value_or(U&& fallback) const& {
    return has_value() ? value() : T(std::forward<U>(fallback));
  }

  const Error& error() const& { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  using value_type = void;
  Result() = default;
  Result(Error e) : err_(std::move(e)) {}             // NOLINT
  Result(Unexpected u) : err_(std::move(u.error)) {}  // NOLINT

  bool has_value() const { return !err_.has_value(); }
  explicit operator bool() const { return has_value(); }
  void value() const {}
  const Error& error() const& { return *err_; }
  Error&& error() && { return std::move(*err_); }

 private:
  std::optional<Error> err_;
};

using Status = Result<void>;
inline Status Ok() { return {}; }

}  // namespace vt::base

#define VT_CONCAT_INNER_(a, b) a##b
#define VT_CONCAT_(a, b) VT_CONCAT_INNER_(a, b)

// Returns the error of a failed Result (or Status) from the enclosing function.
#define VT_TRY(expr)                            \
  do {                                          \
    auto&& vt_try_result_ = (expr);             \
    if (!vt_try_result_.has_value()) {          \
      return std::move(vt_try_result_).error(); \
    }                                           \
  } while (0)

// Declares or assigns `lhs` from a Result's value, or returns its error.
#define VT_ASSIGN_OR_RETURN(lhs, expr) \
  VT_ASSIGN_OR_RETURN_IMPL_(VT_CONCAT_(vt_result_, __LINE__), lhs, expr)
#define VT_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr) \
  auto tmp = (expr);                              \
  if (!tmp.has_value()) {                         \
    return std::move(tmp).error();                \
  }                                               \
  lhs = std::move(tmp).value()
