/*
 * Runs the client side of an SMTP conversation in lock step: a command line goes out through Send,
 * ReadReply collects the answer, and the code decides between success and an error built by
 * Refused. DataWrite alone waits for no reply. The caller keeps the order: Greeting, Hello,
 * optionally StartTLS, then Mail, Rcpt and the three DATA steps. Hello fills the extension set
 * from which Mail picks its parameters.
 */
#include "outbound/smtp_client.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/strings.h"

namespace vt::outbound {
namespace {

// Bounds a single line, through the reader's options, and also the sum of a reply's lines in
// ReadReply.
constexpr size_t kMaxReplyBytes = 64 * 1024;

// The peer's text as one line: the lines of a multi-line reply joined with blanks, and a CR
// inside a line a blank too, so that it cannot break the log line or the queue's error it ends
// up in.
std::string OneLine(std::string text) {
  std::replace_if(
      text.begin(), text.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
  return text;
}

// Hello relies on this split: only FailedPrecondition makes it try HELO. An unexpected success
// code, such as 250 in answer to DATA, becomes Unavailable.
base::Error Refused(int code, std::string text) {
  std::string msg = fmt::format("{} {}", code, OneLine(std::move(text)));
  return code >= 500 && code < 600 ? base::FailedPrecondition(std::move(msg))
                                   : base::Unavailable(std::move(msg));
}

bool HasEightBit(std::string_view s) {
  for (const char c : s) {
    // Where char is signed, bytes from 0x80 up are negative, so without the cast the test would
    // never hold.
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  }
  return false;
}

}  // namespace

std::string DotStuff(std::string_view message) {
  std::string out;
  out.reserve(message.size() + message.size() / 64 + 8);
  // True at the start, so a dot that is the very first byte is doubled too. For example "a\n.b"
  // becomes "a\r\n..b\r\n".
  bool line_start = true;
  for (size_t i = 0; i < message.size(); ++i) {
    const char c = message[i];
    if (c == '\r' || c == '\n') {
      // CR LF, a bare CR and a bare LF each become one CR LF.
      if (c == '\r' && i + 1 < message.size() && message[i + 1] == '\n') ++i;
      out += "\r\n";
      line_start = true;
      continue;
    }
    if (line_start && c == '.') out += '.';
    out += c;
    line_start = false;
  }
  // An empty message stays empty; in every other case the output ends in CR LF, so DataEnd's dot
  // stands on a line of its own.
  if (!line_start) out += "\r\n";
  return out;
}

Client::Client(std::unique_ptr<net::Conn> conn, base::Duration command_timeout)
    : conn_(std::move(conn)),
      timeout_(command_timeout),
      // A bare LF ends a reply line too; each wait for input may last the command time-out.
      in_(*conn_, {.max_line_bytes = kMaxReplyBytes,
                   .bare_lf_ends_line = true,
                   .idle_timeout = command_timeout}) {}

base::Status Client::Send(std::string_view data) {
  conn_->SetWriteDeadline(net::Conn::Clock::now() + timeout_);
  return conn_->Write(data);
}

base::Result<Client::Reply> Client::ReadReply() {
  Reply reply;
  size_t total = 0;
  for (;;) {
    auto read = in_.ReadLine();
    if (!read) {
      if (read.error().Is(base::ErrorCode::kResourceExhausted)) {
        return base::Unavailable("reply line too long");
      }
      if (base::IsClosed(read.error())) return base::Unavailable("connection closed by the server");
      return read.error();
    }
    const std::string line = std::move(*read);
    total += line.size();
    long long code = 0;
    // Accepts "250", "250 text" and "250-text", but not "2505" or "25". Codes start at 100, which
    // leaves 0 free to mean that no line has been read yet.
    if (line.size() < 3 || !base::ParseInt64(line.substr(0, 3), &code) || code < 100 ||
        code > 599 || (line.size() > 3 && line[3] != ' ' && line[3] != '-')) {
      return base::Unavailable("malformed reply: " + OneLine(line.substr(0, 100)));
    }
    if (reply.code != 0 && code != reply.code) {
      return base::Unavailable("malformed reply: mixed codes");
    }
    // Every line after the first starts a line of the text, also after an empty one: the
    // extensions of an EHLO reply are its lines after the first.
    if (reply.code != 0) reply.text += '\n';
    reply.code = static_cast<int>(code);
    if (line.size() > 4) reply.text += line.substr(4);
    // A blank or nothing after the code marks the last line. This comes before the total check, so
    // a last line that crosses the limit is still accepted.
    if (line.size() <= 3 || line[3] == ' ') return reply;
    if (total > kMaxReplyBytes) return base::Unavailable("reply too long");
  }
}

base::Result<Client::Reply> Client::Command(std::string_view line, int want) {
  VT_TRY(Send(std::string(line) + "\r\n"));
  VT_ASSIGN_OR_RETURN(Reply r, ReadReply());
  if (r.code / 100 != want) return Refused(r.code, r.text);
  return r;
}

base::Status Client::Greeting() {
  VT_ASSIGN_OR_RETURN(Reply r, ReadReply());
  if (r.code != 220) return Refused(r.code, r.text);
  return base::Ok();
}

base::Status Client::Hello(std::string_view local_name) {
  // Cleared before anything can fail, so that names announced before TLS do not outlive the
  // handshake.
  extensions_.clear();
  auto ehlo = Command("EHLO " + std::string(local_name), 2);
  if (!ehlo) {
    if (!ehlo.error().Is(base::ErrorCode::kFailedPrecondition)) return ehlo.error();
    VT_TRY(Command("HELO " + std::string(local_name), 2));
    return base::Ok();
  }
  const auto lines = base::Split(ehlo->text, '\n');
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string_view l = lines[i];
    // Only the keyword is kept, in upper case as HasExtension looks it up: "size 1000" is stored
    // as "SIZE".
    extensions_.insert(base::AsciiUpper(l.substr(0, l.find(' '))));
  }
  return base::Ok();
}

bool Client::HasExtension(std::string_view keyword) const {
  return extensions_.contains(base::AsciiUpper(keyword));
}

base::Status Client::StartTLS(const net::TLSContext& ctx, std::string_view server_name,
                              std::string_view local_name) {
  VT_TRY(Command("STARTTLS", 2));
  // Bytes already buffered came before encryption; left in the reader, they would pass for replies
  // from the TLS session.
  if (!in_.buffered().empty()) return base::Unavailable("unexpected data after STARTTLS reply");
  conn_->SetDeadline(net::Conn::Clock::now() + timeout_);
  VT_TRY(conn_->StartClientTLS(ctx, server_name));
  return Hello(local_name);
}

base::Status Client::Mail(std::string_view from, std::string_view message) {
  std::string line = "MAIL FROM:<" + std::string(from) + ">";
  if (HasExtension("8BITMIME") && HasEightBit(message)) line += " BODY=8BITMIME";
  if (HasExtension("SIZE")) line += fmt::format(" SIZE={}", message.size());
  VT_TRY(Command(line, 2));
  return base::Ok();
}

base::Status Client::Rcpt(std::string_view to) {
  VT_TRY(Command("RCPT TO:<" + std::string(to) + ">", 2));
  return base::Ok();
}

base::Status Client::DataStart() {
  VT_TRY(Command("DATA", 3));
  return base::Ok();
}

// Takes the whole message in one call: DotStuff starts afresh each time and would end a partial
// line with CR LF.
base::Status Client::DataWrite(std::string_view message) { return Send(DotStuff(message)); }

base::Status Client::DataEnd() {
  VT_TRY(Send(".\r\n"));
  // If no reply can be read here, the server may still have accepted the message.
  VT_ASSIGN_OR_RETURN(Reply r, ReadReply());
  if (r.code / 100 != 2) return Refused(r.code, r.text);
  return base::Ok();
}

base::Status Client::Quit() {
  VT_TRY(Command("QUIT", 2));
  return base::Ok();
}

}  // namespace vt::outbound
