/*
 * Proves a user's current password and stores a new one. The proof passes the address's attempt
 * budget, then the bound on running comparisons, and only then compares the hash. StoreNew checks
 * neither the proof nor the password rules, so callers do both first and stop on false, when the
 * reply is already sent.
 */
#include "accounts/password_change.h"

#include "auth/password.h"
#include "crypto/bcrypt.h"
#include "http/error_reply.h"
#include "http/send.h"
#include "module/caller.h"
#include "store/users.h"

namespace vt::accounts {

bool OwnPassword::ProveCurrent(http::ResponseWriter& w, const http::Request& r,
                               const std::string& user_id, std::string_view old_password,
                               bool active_only, std::string_view wrong_message) const {
  // Each attempt to prove the current password spends one login attempt of the address, so a
  // stolen session cannot be used to guess the password at leisure.
  if (!login_rate_.Allow(module::ClientIP(r))) {
    http::SendError(w, 429, "RATE_LIMITED", "too many password attempts, try again later");
    return false;
  }
  // Declared outside the condition so that the slot is held through the comparison below. Without
  // a bound, Take is skipped and the empty slot is not tested.
  auth::CheckBound::Slot slot;
  if (checks_ != nullptr && !(slot = checks_->Take(true, module::ClientIP(r)))) {
    w.header().Set("Retry-After", "1");
    http::SendError(w, 503, "SERVER_BUSY", "server busy, try again later");
    return false;
  }
  // The hash is dereferenced only when the read succeeded.
  auto hash = store::GetUserPasswordHash(store_, user_id, active_only);
  if (!hash || !crypto::BcryptCompare(*hash, old_password)) {
    http::SendError(w, 401, "UNAUTHORIZED", wrong_message);
    return false;
  }
  return true;
}

// Length comes first: 80 bytes holding a NUL get the length message.
base::Status CheckSettablePassword(std::string_view password) {
  if (!auth::CheckPasswordLength(password)) {
    return base::InvalidArgument("password exceeds 72 byte limit");
  }
  if (password.find('\0') != std::string_view::npos) {
    return base::InvalidArgument("password must not contain a NUL byte");
  }
  return base::Ok();
}

bool OwnPassword::StoreNew(http::ResponseWriter& w, const std::string& user_id,
                           std::string_view new_password) const {
  auto new_hash = crypto::HashPassword(new_password);
  if (!new_hash) {
    http::SendInternalError(w, "failed to hash password", new_hash.error());
    return false;
  }
  // Reached only with a finished hash, so a hashing failure leaves the stored password as it was.
  if (auto st = store::UpdateUserPassword(store_, user_id, *new_hash); !st) {
    http::SendInternalError(w, "failed to update password", st.error());
    return false;
  }
  return true;
}

}  // namespace vt::accounts
