// The outbound SMTP client reading a peer's replies: the input is everything the peer sends
// (greeting, EHLO reply with its extensions, or a refusal and the HELO reply, then the replies to
// MAIL, RCPT, DATA, the end of the data and QUIT), read over a socket pair while the client runs
// one delivery. A plain reading of the same bytes (lines end at LF, a CR before it dropped; a
// reply is lines of one three-digit code from 100 to 599, "-" after the code on every line but
// its last) must agree with the client at every step: which steps succeed, and which extensions
// the EHLO reply announced. Every refusal is one line of text, and a message handed over went
// out dot-stuffed after the DATA command.
#include "outbound/smtp_client.h"

#include <sys/socket.h>

#include <set>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "support.h"

namespace {

using namespace vt;

struct Reply {
  bool ok = false;  // well-formed
  int code = 0;
  std::vector<std::string> lines;  // the texts after the code
};

// The replies of `input` the plain way, up to the first one that is cut short or malformed.
class Replies {
 public:
  explicit Replies(std::string_view input) : in_(input) {}
  Reply Next() {
    Reply r;
    for (;;) {
      const size_t eol = in_.find('\n');
      if (eol == std::string_view::npos) return r;  // the stream ends inside the reply
      std::string_view line = in_.substr(0, eol);
      in_.remove_prefix(eol + 1);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.size() < 3) return r;
      int code = 0;
      for (int i = 0; i < 3; ++i) {
        if (line[i] < '0' || line[i] > '9') return r;
        code = code * 10 + (line[i] - '0');
      }
      if (code < 100 || code > 599) return r;
      if (line.size() > 3 && line[3] != ' ' && line[3] != '-') return r;
      if (r.code != 0 && r.code != code) return r;
      r.code = code;
      r.lines.emplace_back(line.size() > 4 ? line.substr(4) : "");
      if (line.size() == 3 || line[3] == ' ') {
        r.ok = true;
        return r;
      }
    }
  }

 private:
  std::string_view in_;
};

bool OneLine(const base::Status& st) {
  return st || st.error().message().find_first_of("\r\n") == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = fuzz::Text(data, size);
  if (input.size() > 60000) return 0;  // the plain reading leaves out the client's reply limit
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) fuzz::Fail("socketpair", "");
  std::string sent;
  std::thread peer([&] { sent = fuzz::Exchange(fds[1], input, 1 << 20); });
  const std::string message = "Subject: dots\n.hidden\r\n..two\rend \xc3\xa9";
  Replies replies(input);
  {
    outbound::Client client(std::make_unique<net::Conn>(fds[0], "127.0.0.1:40000", "127.0.0.9:25"),
                            std::chrono::seconds(10));
    auto step = [&](base::Status st, bool want, std::string_view what) {
      if (!OneLine(st)) fuzz::Fail("a refusal of more than one line", st.error().message());
      if (static_cast<bool>(st) != want) {
        fuzz::Fail(what, st ? "the client went on" : st.error().message());
      }
      return want;
    };
    auto run = [&] {
      Reply r = replies.Next();
      if (!step(client.Greeting(), r.ok && r.code == 220, "greeting")) return;
      r = replies.Next();
      bool hello = r.ok && r.code / 100 == 2;
      std::set<std::string> extensions;
      if (hello) {
        for (size_t i = 1; i < r.lines.size(); ++i) {
          const std::string& l = r.lines[i];
          extensions.insert(base::AsciiUpper(l.substr(0, l.find(' '))));
        }
      } else if (r.ok && r.code / 100 == 5) {
        r = replies.Next();  // the reply to HELO
        hello = r.ok && r.code / 100 == 2;
      }
      if (!step(client.Hello("fuzz.example"), hello, "hello")) return;
      for (const std::string& e : extensions) {
        if (!client.HasExtension(e)) fuzz::Fail("an announced extension is missing", e);
      }
      for (const char* e : {"SIZE", "8BITMIME", "STARTTLS", "PIPELINING", "SMTPUTF8"}) {
        if (client.HasExtension(e) != extensions.contains(e)) {
          fuzz::Fail("an extension that was not announced", e);
        }
      }
      r = replies.Next();
      if (!step(client.Mail("a@example.com", message), r.ok && r.code / 100 == 2, "mail")) return;
      r = replies.Next();
      if (!step(client.Rcpt("b@example.org"), r.ok && r.code / 100 == 2, "rcpt")) return;
      r = replies.Next();
      if (!step(client.DataStart(), r.ok && r.code / 100 == 3, "data")) return;
      if (!client.DataWrite(message)) return;
      r = replies.Next();
      if (!step(client.DataEnd(), r.ok && r.code / 100 == 2, "end of data")) return;
      r = replies.Next();
      (void)step(client.Quit(), r.ok && r.code / 100 == 2, "quit");
    };
    run();
    client.Close();
  }
  peer.join();
  const size_t data_at = sent.find("\r\nDATA\r\n");
  const std::string stuffed = outbound::DotStuff(message) + ".\r\n";
  if (data_at != std::string::npos && sent.find("\r\n.\r\n", data_at) != std::string::npos &&
      sent.compare(data_at + 8, stuffed.size(), stuffed) != 0) {
    fuzz::Fail("the message went out otherwise than dot-stuffed", sent);
  }
  return 0;
}
