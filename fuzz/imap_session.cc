// Whole IMAP sessions as a client sends them, over a socket pair, against a mailbox that holds
// three messages (two in the inbox, one in Sent) in a temporary Maildir laid out afresh for every
// input. An input whose first byte is odd is preceded by a successful LOGIN, so most of the input
// exercises the selected state. The account table is a plain one of this harness (the password
// compared as text, no lockout): the login rules have tests of their own, and a bcrypt check per
// login would leave the fuzzer a few inputs a second. Properties: every line the server writes
// ends in CR LF, holds no other LF, and is an untagged line ("* " and text), a continuation
// ("+") or a completion (a tag, then OK, NO or BAD), the literals of its replies skipped; and
// for inputs of plain command lines (no literal, IDLE or AUTHENTICATE, every line ended by
// CR LF) the completions answer the command lines one by one, in order, every one of them
// unless the server said BYE.
#include <cctype>
#include <vector>

#include "base/clock.h"
#include "base/strings.h"
#include "imap/backend.h"
#include "imap/session.h"
#include "maildir/login_policy.h"
#include "maildir/maildir.h"
#include "support.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace {

using namespace vt;

constexpr std::string_view kUser = "alice@example.com";

// One mailbox, its password compared as text; three failures end a connection, as on the node.
class PlainLoginPolicy final : public maildir::LoginPolicy {
 public:
  base::Result<std::string> Authenticate(std::string_view user, std::string_view password,
                                         std::string_view, int& conn_failures) override {
    if (base::AsciiLower(user) == kUser && password == "secret pass") return std::string(kUser);
    if (++conn_failures >= 3) return base::ResourceExhausted("too many authentication failures");
    return base::Unauthenticated("invalid password");
  }
  bool Has(std::string_view address) const override { return base::AsciiLower(address) == kUser; }
  int64_t QuotaOf(std::string_view) const override { return 0; }
  std::string OwnerOf(std::string_view) const override { return "owner"; }
};

struct Mail {
  Mail() : md(dir.path()), backend(md, clock, accounts) {}
  testing::TempDir dir;
  testing::FakeClock clock;
  maildir::Maildir md;
  PlainLoginPolicy accounts;
  imap::Backend backend;
};

// Checks the server's output line by line, skipping the bytes of each literal of a FETCH
// response ("{n}" at the end of a line); gives the tags of the completions in order and whether the
// server said BYE.
std::vector<std::string> CheckReplies(std::string_view out, bool* bye, std::string_view input) {
  std::vector<std::string> tags;
  bool line_start = true;
  bool fetch = false;  // the line under way is a FETCH response, whose literals are skipped
  while (!out.empty()) {
    const size_t eol = out.find("\r\n");
    if (eol == std::string_view::npos) fuzz::Fail("a reply line without CR LF", input);
    const std::string_view line = out.substr(0, eol);
    out.remove_prefix(eol + 2);
    // A line of one word comes back whole as the tag of its BAD, so a CR may stand inside a
    // line; a LF may not.
    if (line.find('\n') != std::string_view::npos) fuzz::Fail("a line feed inside a reply", line);
    if (line_start) {
      fetch = line.starts_with("* ") && line.find(" FETCH ") != std::string_view::npos;
      const size_t blank = line.find(' ');
      const std::string_view first = line.substr(0, blank);
      const std::string_view rest =
          blank == std::string_view::npos ? std::string_view() : line.substr(blank + 1);
      if (first == "*") {
        if (rest.empty()) fuzz::Fail("an empty untagged line", input);
        if (rest.starts_with("BYE")) *bye = true;
      } else if (first != "+") {
        if (first.empty() ||
            !(rest.starts_with("OK") || rest.starts_with("NO") || rest.starts_with("BAD"))) {
          fuzz::Fail("a line that is neither untagged nor a completion", line);
        }
        tags.emplace_back(first);
      }
    }
    line_start = true;
    // A literal: its bytes, then the rest of the same line.
    if (fetch && line.ends_with("}")) {
      const size_t open = line.rfind('{');
      if (open != std::string_view::npos) {
        const std::string_view digits = line.substr(open + 1, line.size() - open - 2);
        long long n = 0;
        if (!digits.empty() && base::ParseInt64(digits, &n) && n >= 0) {
          if (static_cast<size_t>(n) > out.size()) fuzz::Fail("a literal cut short", input);
          out.remove_prefix(static_cast<size_t>(n));
          line_start = false;
        }
      }
    }
  }
  return tags;
}

// The tags of the command lines of an input of plain command lines (each the text before its
// first blank, or the whole line without one); false for any other input.
bool CommandTags(std::string_view input, std::vector<std::string>* tags) {
  const std::string upper = base::AsciiUpper(input);
  if (input.find('{') != std::string_view::npos || upper.find("IDLE") != std::string::npos ||
      upper.find("AUTHENTICATE") != std::string::npos || !input.ends_with("\r\n")) {
    return false;
  }
  for (size_t at = 0; at < input.size();) {
    const size_t eol = input.find("\r\n", at);
    const std::string_view line = input.substr(at, eol - at);
    at = eol + 2;
    if (line.find_first_of("\r\n") != std::string_view::npos) return false;
    const std::string_view text = base::TrimSpace(line);
    if (text.empty()) continue;
    if (text[0] == '*' || text[0] == '+') return false;
    // Blanks inside the line other than the space make the reading of the tag the server's own.
    for (const char c : text) {
      if (c != ' ' && std::isspace(static_cast<unsigned char>(c))) return false;
    }
    tags->emplace_back(text.substr(0, text.find(' ')));
  }
  return true;
}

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
  const std::string out = fuzz::Converse(
      input,
      [&](net::Conn& conn) { imap::ServeSession(conn, mail->backend, options, "127.0.0.9"); },
      1 << 22);
  bool bye = false;
  const std::vector<std::string> done = CheckReplies(out, &bye, input);
  std::vector<std::string> sent;
  if (out.size() < (1 << 22) && CommandTags(input, &sent)) {
    if (done.size() > sent.size() || !std::equal(done.begin(), done.end(), sent.begin()) ||
        (!bye && done.size() != sent.size())) {
      fuzz::Fail("the completions do not answer the commands in order", input);
    }
  }
  return 0;
}
