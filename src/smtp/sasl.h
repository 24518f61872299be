// The server sides of the SASL mechanisms PLAIN (RFC 4616) and LOGIN, each over a check function
// that the session supplies. One object per AUTH exchange, used by one thread.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "base/result.h"
#include "smtp/engine.h"

namespace vt::smtp {

// Checks a user name and password; the error text is what the client is told.
using CredentialCheck = std::function<base::Status(std::string_view user, std::string_view pass)>;

// PLAIN: "[identity] NUL user NUL password". A non-empty identity that differs from the user
// name (exactly) fails with "identity not equal to username".
std::unique_ptr<SASLServer> NewPlainServer(CredentialCheck check);

// LOGIN: the challenges "Username:" then "Password:"; an initial response is the user name. An
// empty user name, or a response after the exchange ended, fails with
// "unexpected client response".
std::unique_ptr<SASLServer> NewLoginServer(CredentialCheck check);

}  // namespace vt::smtp
