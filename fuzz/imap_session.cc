// Whole IMAP sessions as a client sends them, over a socket pair, against a mailbox that holds
// three messages (two in the inbox, one in Sent) in a temporary Maildir made afresh for every
// input. An input whose first byte is odd is preceded by a successful LOGIN, so most of the input
// exercises the selected state.
#include "base/clock.h"
#include "imap/backend.h"
#include "imap/session.h"
#include "mail/accounts.h"
#include "maildir/maildir.h"
#include "shared/bcrypt.h"
#include "support.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace {

using namespace vt;

struct Mail {
  Mail() : md(dir.path()), accounts(nullptr, nullptr), backend(md, clock, accounts.imap()) {
    accounts.Set("alice@example.com", *shared::HashPasswordWithCost("secret pass", 4), 0);
  }
  testing::TempDir dir;
  testing::FakeClock clock;
  maildir::Maildir md;
  mail::AccountDirectory accounts;
  imap::Backend backend;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Mail* mail = new Mail();
  if (size == 0) return 0;
  (void)mail->md.Remove("example.com", "alice");
  (void)mail->md.Init("example.com", "alice");
  (void)mail->md.Deliver("example.com", "alice", "Subject: one\r\n\r\nfirst\r\n", 0);
  (void)mail->md.Deliver("example.com", "alice",
                         "Subject: two\r\nFrom: b@example.com\r\n\r\nsecond\r\n", 0);
  (void)mail->md.DeliverToFolder("example.com", "alice", "Sent", "Subject: three\r\n\r\nthird\r\n");
  std::string input;
  if (data[0] & 1) input = "l LOGIN alice@example.com \"secret pass\"\r\n";
  input.append(fuzz::Text(data + 1, size - 1));
  imap::SessionOptions options;
  options.allow_passwords = true;
  options.timeout = std::chrono::seconds(10);
  fuzz::Converse(input, [&](net::Conn& conn) {
    imap::ServeSession(conn, mail->backend, options, "127.0.0.9");
  });
  return 0;
}
