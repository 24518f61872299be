#include "auth/password.h"

#include <string>

#include "crypto/bcrypt.h"
#include "crypto/id.h"

namespace vt::auth {
namespace {

// A cost-12 bcrypt hash of a random text nobody knows.
constexpr std::string_view kDummyHash =
    "$2a$12$wnCdEm.RfDhL1wBBc95iou46bqJp5Occfjfz5HloNzbh58H4q7TZm";

}  // namespace

base::Status CheckPasswordLength(std::string_view password) {
  if (password.size() > crypto::kBcryptMaxPasswordBytes) {
    return base::InvalidArgument(std::string(kPasswordTooLong));
  }
  return base::Ok();
}

void SpendDummyComparison(std::string_view password) {
  // At another hashing cost (a test build's), a hash of that cost made once, so that an unknown
  // name still takes as long as a wrong password.
  static const std::string dummy = [] {
    if (crypto::HashingCost() == crypto::kBcryptCost) return std::string(kDummyHash);
    auto secret = crypto::GenerateID();
    auto hash = secret ? crypto::HashPassword(*secret) : secret;
    return hash ? *hash : std::string(kDummyHash);
  }();
  // Only the time it takes counts. Nobody knows the password, so the answer is a mismatch, and
  // any other (a password the hashing refuses) loses nothing: the caller refuses the login
  // either way.
  (void)crypto::BcryptCompare(dummy, password);
}

}  // namespace vt::auth
