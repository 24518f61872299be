#include "imap/part.h"

#include <thread>

#include "base/log.h"
#include "imap/backend.h"
#include "imap/server.h"
#include "store/email.h"

namespace vt::imap {
namespace {

class IMAPPart final : public module::Part {
 public:
  IMAPPart(const maildir::Maildir& maildir, const base::Clock& clock, shared::AuditLogger* audit)
      :  // Failed logins are counted per client address, as for panel logins.
        lockout_(nullptr, 10, std::chrono::minutes(15), clock),
        backend_(maildir, clock, {}, &lockout_, audit) {}

  ~IMAPPart() override { Stop(); }

  // Loads the accounts, then builds and starts the server. False when it cannot be built.
  bool Start(store::Store& store, const std::string& address, const std::string& cert_file,
             const std::string& key_file) {
    if (auto accounts = store::ListEmailAccountsPaged(store, "", 0, 0)) {
      for (const auto& a : *accounts) {
        if (a.local_part.empty() || a.domain_name.empty()) continue;
        backend_.AddAccount(a.email, a.password_hash);
        backend_.SetQuota(a.email, a.quota_mb);
      }
    } else {
      base::Logf("[imap] load mailbox accounts: {}", accounts.error().message());
    }
    auto server = Server::New(address, backend_, cert_file, key_file);
    if (!server) {
      base::Logf("[vantrell] failed to create IMAP server: {}", server.error().message());
      return false;
    }
    server_ = std::move(*server);
    if (auto listening = server_->Listen(); !listening) {
      base::Logf("[vantrell] imap server error: {}", listening.error().message());
      return true;  // built, but reported as degraded by the health check
    }
    serve_ = std::jthread([this] {
      if (auto served = server_->Serve(); !served) {
        base::Logf("[vantrell] imap server error: {}", served.error().message());
      }
    });
    return true;
  }

  std::string_view Name() const override { return "imap server"; }
  void RegisterRoutes(module::RouteRegistrar&) override {}

  void AddHealth(std::vector<module::HealthEntry>& out) override {
    module::HealthEntry e{.name = "imap", .status = "ok"};
    if (auto st = server_->HealthCheck(); !st) {
      e.status = "degraded";
      e.error = st.error().message();
      e.degraded = true;
    }
    out.push_back(std::move(e));
  }

  void Stop() override {
    if (server_) server_->Close();
    if (serve_.joinable()) serve_.join();
  }

 private:
  auth::AccountLockout lockout_;
  Backend backend_;
  std::unique_ptr<Server> server_;
  std::jthread serve_;
};

}  // namespace

std::unique_ptr<module::Part> NewPart(const maildir::Maildir& maildir, store::Store& store,
                                      const base::Clock& clock, shared::AuditLogger* audit,
                                      const std::string& address, const std::string& cert_file,
                                      const std::string& key_file) {
  auto part = std::make_unique<IMAPPart>(maildir, clock, audit);
  if (!part->Start(store, address, cert_file, key_file)) return nullptr;
  return part;
}

}  // namespace vt::imap
