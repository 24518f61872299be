// The IMAP server as a part of the node, built by the mail stack over its Maildir and its account
// directory: implicit TLS when a certificate and key are given, and the listen address the mail
// stack chooses (port 993 of the bind host). It serves from construction until Stop and reports
// the health entry "imap". The Maildir, clock and accounts must outlive the part.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "imap/backend.h"
#include "maildir/maildir.h"
#include "module/part.h"

namespace vt::imap {

inline constexpr int kPort = 993;

class Server;

class Part final : public module::Part {
 public:
  Part(const maildir::Maildir& maildir, const base::Clock& clock, maildir::LoginPolicy& accounts);
  ~Part() override;

  // Builds and starts the server. False when it cannot be built.
  bool Start(const std::string& address, const std::string& cert_file, const std::string& key_file);

  std::string_view Name() const override { return "imap server"; }
  void RegisterRoutes(module::RouteRegistrar&) override {}
  void AddHealth(std::vector<module::HealthEntry>& out) override;
  void AddAccounts(std::vector<std::pair<std::string, net::AccountCounters>>& out) override;
  void Stop() override;

 private:
  Backend backend_;
  std::unique_ptr<Server> server_;  // serves on a task of its own until Stop
};

// Null when the server cannot be built (logged); two empty paths serve plain TCP.
std::unique_ptr<Part> NewPart(const maildir::Maildir& maildir, maildir::LoginPolicy& accounts,
                              const base::Clock& clock, const std::string& address,
                              const std::string& cert_file, const std::string& key_file);

}  // namespace vt::imap
