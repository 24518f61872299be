/*
 * Ties the IMAP server's lifetime to a part of the node. NewPart constructs the part and calls
 * Start, which creates the server over the part's backend, then listens, then serves. Only a
 * failure to create the server makes NewPart return null; later failures are logged and the part
 * is kept.
 */
#include "imap/part.h"

#include "base/log.h"
#include "imap/server.h"
#include "net/protocol_server.h"

namespace vt::imap {

Part::Part(const maildir::Maildir& maildir, const base::Clock& clock,
           maildir::LoginPolicy& accounts)
    : backend_(maildir, clock, accounts) {}

// Shutting down here comes before any member is destroyed, so the backend still exists while
// sessions finish.
Part::~Part() { Stop(); }

bool Part::Start(const std::string& address, const std::string& cert_file,
                 const std::string& key_file) {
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
  if (auto started = server_->Start(); !started) {
    base::Logf("[vantrell] imap server error: {}", started.error().message());
  }
  return true;
}

void Part::AddHealth(std::vector<module::HealthEntry>& out) {
  module::HealthEntry e{.name = "imap", .status = "ok"};
  // Needs a server, so Start must have returned true; NewPart hands out no other parts.
  if (auto st = server_->HealthCheck(); !st) {
    e.status = "degraded";
    e.error = st.error().message();
    e.degraded = true;
  }
  out.push_back(std::move(e));
}

void Part::AddAccounts(std::vector<std::pair<std::string, net::AccountCounters>>& out) {
  if (server_) out.emplace_back("imap", server_->account().counters());
}

// server_ is null when Start could not create it, and the destructor still calls this.
void Part::Stop() {
  // Sessions in the middle of a command get a few seconds to finish it.
  if (server_) server_->Shutdown(net::Conn::Clock::now() + net::kProtocolShutdownBudget);
}

std::unique_ptr<Part> NewPart(const maildir::Maildir& maildir, maildir::LoginPolicy& accounts,
                              const base::Clock& clock, const std::string& address,
                              const std::string& cert_file, const std::string& key_file) {
  auto part = std::make_unique<Part>(maildir, clock, accounts);
  // Returning null destroys the part, whose Stop then finds no server.
  if (!part->Start(address, cert_file, key_file)) return nullptr;
  return part;
}

}  // namespace vt::imap
