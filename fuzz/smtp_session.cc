// Whole SMTP sessions as a client sends them (commands, pipelining, DATA with dot-stuffing,
// BDAT chunks, AUTH PLAIN and LOGIN with their continuation lines) to the protocol engine over a
// socket pair. The session behind it accepts the user "alice" with the password "secret",
// refuses senders and recipients that begin with "bad" and takes every message. Every message a
// DATA command delivers must be what a plain reading of the input gives for the body after one
// of its DATA lines: CR LF lines up to "." CR LF, a leading dot removed.
#include <algorithm>
#include <vector>

#include "base/strings.h"
#include "smtp/engine.h"
#include "smtp/sasl.h"
#include "smtp/sink_fixture.h"
#include "support.h"

namespace {

using namespace vt;

base::Status Check(std::string_view user, std::string_view pass) {
  if (user == "alice" && pass == "secret") return base::Ok();
  return base::Unauthenticated("invalid credentials");
}

class FuzzSession final : public smtp::Session {
 public:
  std::vector<std::string> AuthMechanisms() const override { return {"PLAIN", "LOGIN"}; }
  base::Result<std::unique_ptr<smtp::SASLServer>> Auth(std::string_view mechanism) override {
    if (mechanism == "PLAIN") return smtp::NewPlainServer(Check);
    if (mechanism == "LOGIN") return smtp::NewLoginServer(Check);
    return base::InvalidArgument("unsupported mechanism");
  }
  smtp::HookResult Mail(std::string_view from) override {
    if (from.starts_with("bad")) return smtp::Refuse(550, "5.7.1", "sender refused");
    return std::nullopt;
  }
  smtp::HookResult Rcpt(std::string_view to) override {
    if (to.starts_with("bad")) return smtp::Refuse("no such user");
    return std::nullopt;
  }
  std::unique_ptr<smtp::MessageSink> Data() override {
    return smtp::Gather([](std::string message) -> smtp::HookResult {
      const size_t size = message.size();
      delivered.push_back(std::move(message));
      if (size > 60000) return smtp::Refuse("too large");
      return std::nullopt;
    });
  }
  void Reset() override {}

  static inline std::vector<std::string> delivered;
};

class FuzzBackend final : public smtp::Backend {
 public:
  std::unique_ptr<smtp::Session> NewSession(const smtp::ConnInfo&) override {
    return std::make_unique<FuzzSession>();
  }
};

// The bodies that DATA lines of `input` announce, read the plain way: body lines end at CR LF
// only, a line of a lone dot ends the body, any other leading dot is dropped.
std::vector<std::string> DataBodies(std::string_view input) {
  std::vector<std::string> bodies;
  for (size_t at = 0; at < input.size();) {
    // Command lines may end in a bare LF, and blanks after the verb are no matter.
    const size_t end = input.find('\n', at);
    if (end == std::string_view::npos) break;
    std::string_view command = input.substr(at, end - at);
    while (!command.empty() &&
           (command.back() == '\r' || command.back() == ' ' || command.back() == '\t')) {
      command.remove_suffix(1);
    }
    const bool data = base::AsciiUpper(command) == "DATA";
    at = end + 1;
    if (!data) continue;
    std::string body;
    for (size_t line = at;;) {
      const size_t eol = input.find("\r\n", line);
      if (eol == std::string_view::npos) break;
      std::string_view text = input.substr(line, eol + 2 - line);
      line = eol + 2;
      if (text == ".\r\n") {
        bodies.push_back(std::move(body));
        break;
      }
      if (text.front() == '.') text.remove_prefix(1);
      body.append(text);
    }
  }
  return bodies;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static FuzzBackend backend;
  smtp::Options options;
  options.domain = "mail.example.com";
  options.read_timeout = std::chrono::seconds(10);
  options.write_timeout = std::chrono::seconds(10);
  options.max_message_bytes = 1 << 16;
  options.max_recipients = 5;
  options.max_line_length = 512;
  options.allow_insecure_auth = true;
  const std::string_view input = fuzz::Text(data, size);
  FuzzSession::delivered.clear();
  fuzz::Converse(input, [&](net::Conn& conn) { smtp::ServeConn(conn, options, backend); });
  // BDAT chunks deliver raw bytes; the plain reading covers DATA alone.
  if (base::AsciiUpper(input).find("BDAT") == std::string::npos) {
    const std::vector<std::string> bodies = DataBodies(input);
    for (const std::string& m : FuzzSession::delivered) {
      if (std::find(bodies.begin(), bodies.end(), m) == bodies.end())
        fuzz::Fail("DATA delivered a message the input does not hold", m);
    }
  }
  for (const std::string& m : FuzzSession::delivered) {
    if (m.size() > options.max_message_bytes) fuzz::Fail("message over the size limit", m);
  }
  return 0;
}
