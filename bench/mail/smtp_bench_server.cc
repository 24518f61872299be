// Serves SMTP submission on 127.0.0.1 (a free port, printed on standard output) with two
// mailboxes, bench@local.test (password "bench-password") and full@local.test (a recipient
// only), delivering into a Maildir under the directory given as the first argument; each has a
// quota far above what the benchmark fills, so that the quota check runs on every message. The
// sending limits are lifted and authentication is allowed without TLS, so the benchmark measures
// the protocol and the delivery path only. Runs until standard input closes, then saves the usage
// figures as the node does at its stop.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <limits>

#include "base/clock.h"
#include "crypto/bcrypt.h"
#include "mail/accounts.h"
#include "maildir/maildir.h"
#include "smtp/engine.h"
#include "smtp/submission.h"

int main(int argc, char** argv) {
  using namespace vt;
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s MAIL_DIR\n", argv[0]);
    return 2;
  }
  maildir::Maildir md(argv[1]);
  if (!md.Init("local.test", "bench")) return 1;
  const auto unlimited = std::numeric_limits<size_t>::max();
  if (!md.Init("local.test", "full")) return 1;
  mail::AccountDirectory accounts(nullptr, nullptr);
  constexpr int64_t kQuotaMB = 1 << 20;
  accounts.Set("bench@local.test", *crypto::HashPasswordWithCost("bench-password", 4), kQuotaMB);
  accounts.Set("full@local.test", *crypto::HashPasswordWithCost("unused-password", 4), kQuotaMB);
  smtp::SubmissionBackend backend(md, base::RealClock::Get(), accounts.smtp(),
                                  {unlimited, unlimited});
  backend.AddDomain("local.test");
  smtp::Options o;
  o.domain = "bench.test";
  o.allow_insecure_auth = true;
  o.max_sessions_per_ip = 1000;
  smtp::Server server(o, backend);
  if (!server.Listen("127.0.0.1:0") || !server.Start()) return 1;
  std::cout << server.addr().substr(server.addr().rfind(':') + 1) << std::endl;
  char c;
  while (::read(0, &c, 1) > 0) {
  }
  server.Close();
  // As the node does at its stop: the usage figures are kept for the next start.
  if (auto saved = md.SaveUsage(); !saved)
    std::fprintf(stderr, "%s\n", saved.error().message().c_str());
  return 0;
}
