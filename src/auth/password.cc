#include "auth/password.h"

#include <string>

#include "shared/bcrypt.h"

namespace vt::auth {

base::Status CheckPasswordLength(std::string_view password) {
  if (password.size() > shared::kBcryptMaxPasswordBytes) {
    return base::InvalidArgument(std::string(kPasswordTooLong));
  }
  return base::Ok();
}

}  // namespace vt::auth
