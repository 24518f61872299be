// Whole SMTP sessions as a client sends them (commands, pipelining, DATA with dot-stuffing,
// BDAT chunks, AUTH PLAIN and LOGIN with their continuation lines) to the protocol engine over a
// socket pair. The session behind it accepts the user "alice" with the password "secret",
// refuses senders and recipients that begin with "bad" and takes every message.
#include "smtp/engine.h"
#include "smtp/sasl.h"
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
  smtp::HookResult Data(std::string_view message) override {
    if (message.size() > 60000) return smtp::Refuse("too large");
    return std::nullopt;
  }
  void Reset() override {}
};

class FuzzBackend final : public smtp::Backend {
 public:
  std::unique_ptr<smtp::Session> NewSession(const smtp::ConnInfo&) override {
    return std::make_unique<FuzzSession>();
  }
};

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
  fuzz::Converse(fuzz::Text(data, size),
                 [&](net::Conn& conn) { smtp::ServeConn(conn, options, backend); });
  return 0;
}
