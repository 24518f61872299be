/*
 * Runs the server side of a login exchange as a small state machine: Next takes one client
 * response at a time and answers with a Step. Step{false, ...} carries a challenge and waits for
 * another response, while Step{true, ""} is returned only after check_ accepted the user name and
 * password. An error from check_ becomes the result of Next.
 */
#include "smtp/sasl.h"

#include <string>

namespace vt::smtp {
namespace {

constexpr std::string_view kUnexpected = "unexpected client response";

class PlainServer final : public SASLServer {
 public:
  explicit PlainServer(CredentialCheck check) : check_(std::move(check)) {}

  base::Result<Step> Next(std::optional<std::string_view> response) override {
    if (!response) {
      if (asked_) return base::InvalidArgument(std::string(kUnexpected));
      asked_ = true;
      return Step{false, ""};
    }
    const std::string_view r = *response;
    const size_t a = r.find('\0');
    // npos carries over to b, so the test below covers a missing first NUL as well as a missing
    // second one.
    const size_t b = a == std::string_view::npos ? a : r.find('\0', a + 1);
    if (b == std::string_view::npos || r.find('\0', b + 1) != std::string_view::npos) {
      return base::InvalidArgument("invalid PLAIN response");
    }
    // For "\0bob\0pw", a is 0 and b is 4: an empty identity, user "bob" and password "pw".
    const std::string_view identity = r.substr(0, a);
    const std::string_view user = r.substr(a + 1, b - a - 1);
    const std::string_view pass = r.substr(b + 1);
    if (!identity.empty() && identity != user) {
      return base::InvalidArgument("identity not equal to username");
    }
    VT_TRY(check_(user, pass));
    return Step{true, ""};
  }

 private:
  CredentialCheck check_;
  bool asked_ = false;
};

class LoginServer final : public SASLServer {
 public:
  explicit LoginServer(CredentialCheck check) : check_(std::move(check)) {}

  base::Result<Step> Next(std::optional<std::string_view> response) override {
    switch (step_) {
      case 0:
        if (!response) {
          step_ = 1;
          return Step{false, "Username:"};
        }
        [[fallthrough]];
      case 1:
        if (!response || response->empty()) return base::InvalidArgument(std::string(kUnexpected));
        // Copied because the password comes in a later call, when the viewed bytes may be gone.
        username_ = std::string(*response);
        step_ = 2;
        return Step{false, "Password:"};
      case 2:
        // A missing response is checked as an empty password.
        VT_TRY(check_(username_, response.value_or("")));
        step_ = 3;
        return Step{true, ""};
      default:
        return base::InvalidArgument(std::string(kUnexpected));
    }
  }

 private:
  CredentialCheck check_;
  // 0: nothing asked yet; 1: user name asked for; 2: password asked for; 3: accepted, further
  // responses refused.
  int step_ = 0;
  std::string username_;
};

}  // namespace

std::unique_ptr<SASLServer> NewPlainServer(CredentialCheck check) {
  return std::make_unique<PlainServer>(std::move(check));
}

std::unique_ptr<SASLServer> NewLoginServer(CredentialCheck check) {
  return std::make_unique<LoginServer>(std::move(check));
}

}  // namespace vt::smtp
