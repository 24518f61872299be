// The IMAP server as a part of the node, built by the mail stack over its Maildir: the account
// table loaded from every stored mailbox, implicit TLS when a certificate and key are given, and
// the listen address the mail stack chooses (port 993 of the bind host). It serves from
// construction until Stop and reports the health entry "imap". The Maildir, store, clock and
// audit logger must outlive the part.
#pragma once

#include <memory>
#include <string>

#include "base/clock.h"
#include "maildir/maildir.h"
#include "module/part.h"
#include "shared/audit.h"
#include "store/store.h"

namespace vt::imap {

inline constexpr int kPort = 993;

// Null when the server cannot be built (logged). `audit` may be null; two empty paths serve
// plain TCP.
std::unique_ptr<module::Part> NewPart(const maildir::Maildir& maildir, store::Store& store,
                                      const base::Clock& clock, shared::AuditLogger* audit,
                                      const std::string& address, const std::string& cert_file,
                                      const std::string& key_file);

}  // namespace vt::imap
