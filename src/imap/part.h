// The IMAP server as a part of the node, built by the mail stack over its Maildir: the account
// table loaded from every active mailbox of the stored list it is given, implicit TLS when a
// certificate and key are given, and the listen address the mail stack chooses (port 993 of the
// bind host). It serves from construction until Stop and reports the health entry "imap". The
// mailbox endpoints keep its account table in step with the store through backend(). The Maildir,
// clock and audit logger must outlive the part.
#pragma once

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "auth/lockout.h"
#include "base/clock.h"
#include "imap/backend.h"
#include "maildir/maildir.h"
#include "module/part.h"
#include "shared/audit.h"
#include "store/email.h"

namespace vt::imap {

inline constexpr int kPort = 993;

class Server;

class Part final : public module::Part {
 public:
  Part(const maildir::Maildir& maildir, const base::Clock& clock, shared::AuditLogger* audit);
  ~Part() override;

  // Loads the active accounts of `accounts`, then builds and starts the server. False when it
  // cannot be built.
  bool Start(const std::vector<store::EmailAccount>& accounts, const std::string& address,
             const std::string& cert_file, const std::string& key_file);

  // The account table every session logs in against; thread-safe.
  Backend& backend() { return backend_; }

  std::string_view Name() const override { return "imap server"; }
  void RegisterRoutes(module::RouteRegistrar&) override {}
  void AddHealth(std::vector<module::HealthEntry>& out) override;
  void Stop() override;

 private:
  auth::AccountLockout lockout_;
  Backend backend_;
  std::unique_ptr<Server> server_;
  std::jthread serve_;
};

// Null when the server cannot be built (logged). `audit` may be null; two empty paths serve
// plain TCP.
std::unique_ptr<Part> NewPart(const maildir::Maildir& maildir,
                              const std::vector<store::EmailAccount>& accounts,
                              const base::Clock& clock, shared::AuditLogger* audit,
                              const std::string& address, const std::string& cert_file,
                              const std::string& key_file);

}  // namespace vt::imap
