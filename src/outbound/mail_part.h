// The mail stack as one part of the node, built when a mail directory is configured: the
// Maildir store, the submission service's account tables loaded from the store, the outbound
// queue with its deliverer and worker, and the SMTP submission server on port 587 of the bind
// host (STARTTLS with the mesh protocol certificate when its files exist). Its health entry is
// "smtp". The server builds it once; Stop closes the SMTP server, then stops the worker (the
// store is closed after that). The store, clock and audit log must outlive the part.
#pragma once

#include <memory>
#include <string>

#include "base/clock.h"
#include "config/config.h"
#include "maildir/maildir.h"
#include "module/part.h"
#include "shared/audit.h"
#include "smtp/submission.h"
#include "store/store.h"

namespace vt::outbound {

inline constexpr int kSubmissionPort = 587;

struct MailPartOptions {
  int smtp_port = kSubmissionPort;
  int delivery_port = 25;  // of the remote mail exchangers
};

// The part, or null when `cfg` names no mail directory.
std::unique_ptr<module::Part> NewMailPart(store::Store& store, const config::Config& cfg,
                                          const std::string& bind_host, const base::Clock& clock,
                                          shared::AuditLogger* audit_log,
                                          MailPartOptions options = {});

}  // namespace vt::outbound
