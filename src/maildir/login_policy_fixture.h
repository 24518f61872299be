// Test support: the login policy of the mail stack's account directory as a protocol server's
// tests see it. Every mailbox has the one password given; addresses are compared without case,
// and a connection's third failed login reports kResourceExhausted, as the directory does. Not
// safe for changes while sessions run.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/strings.h"
#include "maildir/login_policy.h"

namespace vt::maildir {

class FakeLoginPolicy final : public LoginPolicy {
 public:
  explicit FakeLoginPolicy(std::string password) : password_(std::move(password)) {}

  void Set(std::string_view address, int64_t quota_mb = 0, std::string owner = "") {
    quotas_[base::AsciiLower(address)] = quota_mb;
    owners_[base::AsciiLower(address)] = std::move(owner);
  }

  base::Result<std::string> Authenticate(std::string_view user, std::string_view password,
                                         std::string_view, int& conn_failures) override {
    if (Has(user) && password == password_) return base::AsciiLower(user);
    if (++conn_failures >= 3) return base::ResourceExhausted("too many authentication failures");
    return base::Unauthenticated(Has(user) ? "invalid password" : "unknown user");
  }
  bool Has(std::string_view address) const override {
    return quotas_.contains(base::AsciiLower(address));
  }
  int64_t QuotaOf(std::string_view address) const override {
    auto it = quotas_.find(base::AsciiLower(address));
    return it == quotas_.end() ? 0 : it->second;
  }
  std::string OwnerOf(std::string_view address) const override {
    auto it = owners_.find(base::AsciiLower(address));
    return it == owners_.end() ? std::string() : it->second;
  }

 private:
  const std::string password_;
  std::map<std::string, int64_t, std::less<>> quotas_;
  std::map<std::string, std::string, std::less<>> owners_;
};

}  // namespace vt::maildir
