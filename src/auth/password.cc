#include "auth/password.h"

#include <string>

#include "crypto/bcrypt.h"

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
  (void)crypto::BcryptCompare(kDummyHash, password);
}

}  // namespace vt::auth
