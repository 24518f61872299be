// The two steps that every own-password change shares (the account's password change and the
// panel password): proving the current password under the login budget, and storing the new
// hash; and the rule of what a stored password may hold. Each step answers its own refusal on the
// writer and returns false when it did. OwnPassword holds references to the store and the login
// limiter, which outlive it; it keeps no state of its own and may be used from any thread.
#pragma once

#include <string>
#include <string_view>

#include "auth/check_bound.h"
#include "base/rate_limiter.h"
#include "base/result.h"
#include "http/request.h"
#include "store/store.h"

namespace vt::accounts {

class OwnPassword {
 public:
  // `checks`, when given, bounds the comparisons in flight (a signed-in caller's check is a
  // known one) and must outlive this.
  OwnPassword(store::Store& store, base::RateLimiter& login_rate,
              auth::CheckBound* checks = nullptr)
      : store_(store), login_rate_(login_rate), checks_(checks) {}

  // Spends one login attempt of the client address (429 when the budget is gone, before any
  // comparison; 503 when no comparison can be made now), then compares `old_password` with the
  // stored hash of `user_id` (only an active account when `active_only`); a failed read or a
  // mismatch answers 401 with `wrong_message`.
  bool ProveCurrent(http::ResponseWriter& w, const http::Request& r, const std::string& user_id,
                    std::string_view old_password, bool active_only,
                    std::string_view wrong_message) const;

  // Hashes `new_password` and stores it for `user_id`; a failure answers 500.
  bool StoreNew(http::ResponseWriter& w, const std::string& user_id,
                std::string_view new_password) const;

 private:
  store::Store& store_;
  base::RateLimiter& login_rate_;
  auth::CheckBound* const checks_;
};

// A password that may be stored: bcrypt reads at most 72 bytes and stops at a NUL byte, so a
// longer password, or one holding NUL, is refused instead of being silently cut.
// InvalidArgument "password exceeds 72 byte limit" or "password must not contain a NUL byte".
base::Status CheckSettablePassword(std::string_view password);

}  // namespace vt::accounts
