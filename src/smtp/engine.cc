#include "smtp/engine.h"

#include <fmt/format.h>

#include <cstring>

#include "base/json.h"
#include "base/strings.h"
#include "net/addr.h"
#include "net/line_reader.h"
#include "net/writer.h"

namespace vt::smtp {
namespace {

enum class ReadError { kNone, kTimeout, kClosed, kTooLong };

// The address inside "<...>" after a "FROM:"/"TO:" keyword, and the parameters after it.
struct PathArg {
  std::string address;
  std::vector<std::string> params;
};

std::optional<PathArg> ParsePathArg(std::string_view arg, std::string_view keyword) {
  if (arg.size() < keyword.size() ||
      !base::EqualFoldAscii(arg.substr(0, keyword.size()), keyword)) {
    return std::nullopt;
  }
  arg.remove_prefix(keyword.size());
  while (!arg.empty() && arg.front() == ' ') arg.remove_prefix(1);
  if (arg.empty() || arg.front() != '<') return std::nullopt;
  const size_t close = arg.find('>');
  if (close == std::string_view::npos) return std::nullopt;
  PathArg out;
  out.address = std::string(arg.substr(1, close - 1));
  for (const auto& p : base::Split(arg.substr(close + 1), ' ')) {
    if (!p.empty()) out.params.push_back(p);
  }
  return out;
}

class Protocol {
 public:
  Protocol(net::Conn& conn, const Options& options, Backend& backend)
      : conn_(conn),
        writer_(conn),
        opt_(options),
        backend_(backend),
        deadlines_(options.account.get(), options.read_timeout),
        // A bare LF ends a command line too; each wait for input gets its deadline below.
        in_(conn, {.max_line_bytes = options.max_line_length, .bare_lf_ends_line = true}) {
    info_.remote_addr = conn.remote_addr();
    info_.remote_ip = net::HostOf(conn.remote_addr());
    // Replies gathered so far go out before the next read blocks (pipelining). Each wait lasts
    // the read timeout at most, a command line once begun the account's time for one, and
    // everything before AUTH the account's time for a login.
    in_.set_before_wait([this]() -> base::Status {
      if (!Flush()) return base::Unavailable("smtp: reply not sent");
      conn_.SetReadDeadline(deadlines_.NextWait(reading_line_ && !in_.buffered().empty()));
      return base::Ok();
    });
  }

  void Run() {
    Reply(220, "", opt_.domain + " ESMTP Service Ready");
    while (!done_) {
      // Waiting for the next command is idle time: a draining server may end it.
      if (!conn_.MarkIdle()) {
        Reply(421, "4.3.2", "Service shutting down");
        break;
      }
      auto line = ReadLine();
      conn_.MarkActive();
      if (!line) {
        if (conn_.Draining()) {
          Reply(421, "4.3.2", "Service shutting down");
        } else if (read_error_ == ReadError::kTimeout && expired_ == net::Unit::kLogin) {
          Reply(421, "4.7.0", opt_.domain + " Login time limit reached, closing connection");
        } else if (read_error_ == ReadError::kTimeout) {
          Reply(421, "4.4.2", opt_.domain + " Idle timeout, closing connection");
        } else if (read_error_ == ReadError::kTooLong) {
          Reply(421, "4.7.0", "Line too long, closing connection");
        }
        break;
      }
      Dispatch(*line);
    }
    Flush();
    // The one check of the session's replies. A client that leaves without waiting for them is
    // nothing the node can tell anyone about, so it is only counted.
    net::CountUndelivered("smtp reply", writer_.Check());
    EndMessage();  // a message cut off by the end of the connection goes
    if (session_) session_->Logout();
  }

 private:
  // --- output: replies are collected and sent before the next read blocks (pipelining) ---

  void Reply(int code, std::string_view enhanced, std::string_view text) {
    out_ += std::to_string(code);
    out_ += ' ';
    if (!enhanced.empty()) {
      out_ += enhanced;
      out_ += ' ';
    }
    out_ += text;
    out_ += "\r\n";
  }
  void Reply(const Refusal& r) { Reply(r.code, r.enhanced, r.text); }

  bool Flush() {
    if (out_.empty()) return true;
    conn_.SetWriteDeadline(net::Conn::Clock::now() + opt_.write_timeout);
    const bool ok = writer_.Write(out_);
    out_.clear();
    if (!ok) done_ = true;
    return ok;
  }

  // --- input ---

  // Reads more input after sending what is pending. False at a time-out, the end or an error.
  bool Fill() {
    auto filled = in_.Fill();
    if (!filled) SetReadError(filled.error());
    return filled.has_value();
  }

  // One command line without its line end.
  std::optional<std::string> ReadLine() {
    reading_line_ = true;
    auto line = in_.ReadLine();
    reading_line_ = false;
    if (!line) {
      SetReadError(line.error());
      return std::nullopt;
    }
    deadlines_.LineDone();
    return std::move(*line);
  }

  // A read that passed its deadline counts the unit that ran out on the account.
  void SetReadError(const base::Error& e) {
    if (net::IsTimeout(e)) {
      read_error_ = ReadError::kTimeout;
      expired_ = deadlines_.CountExpiry();
    } else if (e.Is(base::ErrorCode::kResourceExhausted)) {
      read_error_ = ReadError::kTooLong;
    } else {
      read_error_ = ReadError::kClosed;
    }
  }

  // The DATA body up to CR LF "." CR LF, dot-unstuffed, line ends kept as sent, into the
  // message (Put). Only CR LF ends a line here: a bare CR or LF is data, so "\n.\n" cannot end
  // the message and smuggle what follows in as commands. False when the stream ends first.
  bool ReadDotBody() {
    bool line_start = true;  // the body's start, or just after CR LF
    bool prev_cr = false;    // the last byte taken was CR
    for (;;) {
      if (in_.buffered().empty() && !Fill()) return false;
      const std::string_view rest = in_.buffered();
      if (line_start && rest.front() == '.') {
        if (rest.size() < 3 && std::string_view(".\r\n").starts_with(rest)) {
          if (!Fill()) return false;
          continue;
        }
        if (rest.starts_with(".\r\n")) {
          in_.Consume(3);
          return true;
        }
        in_.Consume(1);  // a stuffed dot
        line_start = false;
        prev_cr = false;
        continue;
      }
      const size_t lf = rest.find('\n');
      const std::string_view part = rest.substr(0, lf == std::string_view::npos ? lf : lf + 1);
      Put(part);
      in_.Consume(part.size());
      if (lf == std::string_view::npos) {
        line_start = false;
        prev_cr = part.back() == '\r';
      } else {
        line_start = part.size() >= 2 ? part[part.size() - 2] == '\r' : prev_cr;
        prev_cr = false;
      }
    }
  }

  // Exactly `n` bytes (BDAT), into the message, or dropped when `keep` is false.
  bool ReadChunk(uint64_t n, bool keep) {
    while (n > 0) {
      if (in_.buffered().empty() && !Fill()) return false;
      const std::string_view have = in_.buffered();
      const size_t take = static_cast<size_t>(std::min<uint64_t>(n, have.size()));
      if (keep) Put(have.substr(0, take));
      in_.Consume(take);
      n -= take;
    }
    return true;
  }

  // --- the message in transit: gathered into one piece, which goes to the sink when full ---

  void Put(std::string_view part) {
    if (too_big_ || sink_refused_ || !sink_) return;
    message_bytes_ += part.size();
    if (message_bytes_ > opt_.max_message_bytes) {
      // Bytes beyond the size limit are read and dropped; the sink drops what it took.
      too_big_ = true;
      sink_.reset();
      return;
    }
    if (piece_.capacity() < kMessagePieceBytes) piece_.reserve(kMessagePieceBytes);
    while (!part.empty() && sink_) {
      const size_t n = std::min(part.size(), kMessagePieceBytes - piece_.size());
      piece_.append(part.substr(0, n));
      part.remove_prefix(n);
      if (piece_.size() == kMessagePieceBytes) PassPiece();
    }
  }

  void PassPiece() {
    if (!piece_.empty() && sink_ && !sink_refused_) {
      if (auto refused = sink_->Write(piece_)) {
        sink_refused_ = std::move(refused);
        sink_.reset();
      }
    }
    piece_.clear();
  }

  // --- commands ---

  // --- commands ---

  void Dispatch(std::string_view line) {
    const size_t sp = line.find(' ');
    const std::string verb = base::AsciiUpper(line.substr(0, sp));
    std::string_view arg = sp == std::string_view::npos ? "" : line.substr(sp + 1);
    arg = base::TrimSpace(arg);
    if (verb == "EHLO" || verb == "HELO") return Greet(verb == "EHLO", arg);
    if (verb == "MAIL") return Mail(arg);
    if (verb == "RCPT") return Rcpt(arg);
    if (verb == "DATA") return Data(arg);
    if (verb == "BDAT") return Bdat(arg);
    if (verb == "AUTH") return Auth(arg);
    if (verb == "STARTTLS") return StartTLS();
    if (verb == "RSET") {
      EndTransaction();
      return Reply(250, "2.0.0", "Session reset");
    }
    if (verb == "NOOP") return Reply(250, "2.0.0", "OK");
    if (verb == "VRFY") return Reply(252, "2.5.0", "Cannot VRFY user, but will accept message");
    if (verb == "QUIT") {
      Reply(221, "2.0.0", "Bye");
      done_ = true;
      return;
    }
    Reply(500, "5.5.2", "Syntax error, command unrecognized");
  }

  bool AuthOffered() const { return conn_.tls() || opt_.allow_insecure_auth; }

  void Greet(bool ehlo, std::string_view name) {
    if (name.empty()) return Reply(501, "5.5.4", "Domain/address argument required");
    info_.helo = std::string(name);
    info_.tls = conn_.tls();
    EndTransaction();
    if (!session_) session_ = backend_.NewSession(info_);
    if (!ehlo) return Reply(250, "", opt_.domain + " Hello " + info_.helo);
    std::vector<std::string> lines = {opt_.domain + " Hello " + info_.helo, "PIPELINING",
                                      "8BITMIME", "ENHANCEDSTATUSCODES", "CHUNKING"};
    if (opt_.tls && !conn_.tls()) lines.emplace_back("STARTTLS");
    if (AuthOffered()) {
      std::string auth = "AUTH";
      for (const auto& m : session_->AuthMechanisms()) auth += " " + m;
      lines.push_back(auth);
    }
    lines.push_back(fmt::format("SIZE {}", opt_.max_message_bytes));
    lines.push_back(fmt::format("LIMITS RCPTMAX={}", opt_.max_recipients));
    for (size_t i = 0; i < lines.size(); ++i) {
      out_ += i + 1 < lines.size() ? "250-" : "250 ";
      out_ += lines[i];
      out_ += "\r\n";
    }
  }

  void EndTransaction() {
    if (session_ && in_transaction_) session_->Reset();
    in_transaction_ = false;
    recipients_ = 0;
    chunking_ = false;
    EndMessage();
  }

  // Drops the message in transit (a sink not ended removes what it took) and its piece.
  void EndMessage() {
    sink_.reset();
    sink_refused_.reset();
    too_big_ = false;
    message_bytes_ = 0;
    std::string().swap(piece_);  // between messages a session holds no piece
  }

  void BeginMessage() {
    EndMessage();
    sink_ = session_->Data();
  }

  void Mail(std::string_view arg) {
    if (!session_) return Reply(503, "5.5.1", "Please introduce yourself first.");
    if (in_transaction_) return Reply(503, "5.5.1", "Nested MAIL command");
    auto path = ParsePathArg(arg, "FROM:");
    if (!path) return Reply(501, "5.5.2", "Was expecting MAIL arg syntax of FROM:<address>");
    for (const auto& p : path->params) {
      const size_t eq = p.find('=');
      const std::string key = base::AsciiUpper(p.substr(0, eq));
      const std::string value = eq == std::string::npos ? "" : base::AsciiUpper(p.substr(eq + 1));
      if (key == "SIZE") {
        long long size = 0;
        if (!base::ParseInt64(value, &size) || size < 0) {
          return Reply(501, "5.5.4", "Unable to parse SIZE as an integer");
        }
        if (static_cast<uint64_t>(size) > opt_.max_message_bytes) {
          return Reply(552, "5.3.4", "Max message size exceeded");
        }
      } else if (key == "BODY") {
        if (value != "7BIT" && value != "8BITMIME") {
          return Reply(501, "5.5.4", "Unknown BODY value");
        }
      } else if (key != "AUTH") {
        return Reply(555, "5.5.4", "Unsupported MAIL parameter: " + key);
      }
    }
    if (auto refused = session_->Mail(path->address)) {
      return Reply(Default(*refused, 451, "4.0.0"));
    }
    in_transaction_ = true;
    recipients_ = 0;
    Reply(250, "2.0.0", "Roger, accepting mail from <" + path->address + ">");
  }

  void Rcpt(std::string_view arg) {
    if (!in_transaction_) return Reply(503, "5.5.1", "Missing MAIL FROM command.");
    auto path = ParsePathArg(arg, "TO:");
    if (!path) return Reply(501, "5.5.2", "Was expecting RCPT arg syntax of TO:<address>");
    if (!path->params.empty()) {
      return Reply(555, "5.5.4", "Unsupported RCPT parameter: " + path->params[0]);
    }
    if (recipients_ >= opt_.max_recipients) {
      return Reply(452, "4.5.3",
                   fmt::format("Maximum limit of {} recipients reached", opt_.max_recipients));
    }
    if (auto refused = session_->Rcpt(path->address)) {
      return Reply(Default(*refused, 451, "4.0.0"));
    }
    ++recipients_;
    Reply(250, "2.0.0", "I'll make sure <" + path->address + "> gets this");
  }

  void Data(std::string_view arg) {
    if (!arg.empty()) return Reply(501, "5.5.4", "DATA takes no arguments");
    if (!in_transaction_ || recipients_ == 0) {
      return Reply(503, "5.5.1", "Missing RCPT TO command.");
    }
    if (chunking_) return Reply(503, "5.5.1", "DATA not allowed during message transfer");
    Reply(354, "", "Go ahead. End your data with <CR><LF>.<CR><LF>");
    BeginMessage();
    if (!ReadDotBody()) {
      done_ = true;
      return;
    }
    FinishMessage();
  }

  void Bdat(std::string_view arg) {
    const auto parts = base::Split(arg, ' ');
    long long size = 0;
    const bool last = parts.size() == 2 && base::EqualFoldAscii(parts[1], "LAST");
    if (parts.empty() || parts.size() > 2 || (parts.size() == 2 && !last) ||
        !base::ParseInt64(parts[0], &size) || size < 0) {
      // The chunk's length is unknown, so the stream cannot be followed any further.
      Reply(501, "5.5.4", "Malformed BDAT command, closing connection");
      done_ = true;
      return;
    }
    const bool accepted = in_transaction_ && recipients_ > 0;
    if (accepted && !chunking_) BeginMessage();
    // A chunk that will be refused is read and dropped as it arrives: nothing of it is kept.
    if (!ReadChunk(static_cast<uint64_t>(size), accepted)) {
      done_ = true;
      return;
    }
    if (!accepted) {
      return Reply(503, "5.5.1",
                   in_transaction_ ? "Missing RCPT TO command." : "Missing MAIL FROM command.");
    }
    chunking_ = true;
    if (!last) return Reply(250, "2.0.0", fmt::format("{} bytes received", size));
    FinishMessage();
  }

  void FinishMessage() {
    PassPiece();
    HookResult refused = std::move(sink_refused_);
    if (!too_big_ && !refused) refused = sink_ ? sink_->End() : Refuse("message not accepted");
    if (too_big_) {
      Reply(552, "5.3.4", "Maximum message size exceeded");
    } else if (refused) {
      if (refused->code == 0) {
        Reply(554, "5.0.0", "Error: transaction failed: " + refused->text);
      } else {
        Reply(*refused);
      }
    } else {
      Reply(250, "2.0.0", "OK: queued");
    }
    EndTransaction();
  }

  static Refusal Default(Refusal r, int code, std::string_view enhanced) {
    if (r.code == 0) {
      r.code = code;
      r.enhanced = std::string(enhanced);
    }
    return r;
  }

  void StartTLS() {
    if (!opt_.tls) return Reply(502, "5.5.1", "TLS not supported");
    if (conn_.tls()) return Reply(502, "5.5.1", "Already running in TLS");
    Reply(220, "2.0.0", "Ready to start TLS");
    if (!Flush()) return;
    const net::Conn::Deadline deadline = deadlines_.Handshake();
    conn_.SetDeadline(deadline);
    // The reader drops whatever the client sent after STARTTLS in the clear: it must not count
    // as a command.
    if (auto started = in_.StartTLS(*opt_.tls); !started) {
      if (net::IsTimeout(started.error()) || net::Conn::Clock::now() >= deadline) {
        deadlines_.CountExpiry();  // the connection ends either way
      }
      done_ = true;
      return;
    }
    EndTransaction();
    if (session_) session_->Logout();
    session_.reset();
    authenticated_ = false;
    info_.helo.clear();
  }

  void Auth(std::string_view arg) {
    if (!session_) return Reply(503, "5.5.1", "Please introduce yourself first.");
    if (authenticated_) return Reply(503, "5.5.1", "Already authenticated");
    if (in_transaction_) return Reply(503, "5.5.1", "AUTH not permitted during a mail transaction");
    if (!AuthOffered()) return Reply(523, "5.7.10", "TLS is required");
    const size_t sp = arg.find(' ');
    const std::string mech = base::AsciiUpper(arg.substr(0, sp));
    if (mech.empty()) return Reply(501, "5.5.4", "Missing mechanism");
    std::optional<std::string> response;
    if (sp != std::string_view::npos) {
      const std::string_view initial = base::TrimSpace(arg.substr(sp + 1));
      if (initial == "=") {
        response = "";
      } else {
        auto decoded = base::Base64Decode(initial);
        if (!decoded) return Reply(501, "5.5.2", "Invalid base64 data");
        response = std::move(*decoded);
      }
    }
    auto sasl = session_->Auth(mech);
    if (!sasl) return AuthFailed(sasl.error());
    for (;;) {
      auto step = (*sasl)->Next(response);
      if (!step) return AuthFailed(step.error());
      if (step->done) {
        authenticated_ = true;
        // A peer that has logged in has no login deadline and is the last to lose its slot.
        deadlines_.LoggedIn();
        conn_.MarkTrusted();
        return Reply(235, "2.0.0", "Authentication succeeded");
      }
      out_ += "334 " + base::Base64Encode(step->challenge) + "\r\n";
      auto line = ReadLine();
      if (!line) {
        if (read_error_ == ReadError::kTooLong)
          Reply(421, "4.7.0", "Line too long, closing connection");
        done_ = true;
        return;
      }
      if (*line == "*") return Reply(501, "5.0.0", "Negotiation cancelled");
      auto decoded = base::Base64Decode(*line);
      if (!decoded) return Reply(501, "5.5.2", "Invalid base64 data");
      response = std::move(*decoded);
    }
  }

  void AuthFailed(const base::Error& err) {
    if (err.Is(base::ErrorCode::kResourceExhausted)) {
      Reply(421, "4.7.0", "Too many authentication failures, closing connection");
      done_ = true;
      return;
    }
    if (err.Is(base::ErrorCode::kUnauthenticated)) {
      // One answer for an unknown mailbox and a wrong password, so that it tells nobody which
      // mailboxes exist; a permanent code, so that the client asks its user again.
      Reply(535, "5.7.8", "Authentication credentials invalid");
      return;
    }
    Reply(454, "4.7.0", err.message());
  }

  net::Conn& conn_;
  // The session's replies: once one fails the session ends, and Run checks them at its end.
  net::Writer writer_;
  const Options& opt_;
  Backend& backend_;
  ConnInfo info_;
  std::unique_ptr<Session> session_;
  net::PeerDeadlines deadlines_;
  bool reading_line_ = false;         // a command line is being read (not a body)
  std::optional<net::Unit> expired_;  // the unit whose deadline ended the last read
  net::LineReader in_;
  std::string out_;
  ReadError read_error_ = ReadError::kNone;
  bool done_ = false;
  bool authenticated_ = false;
  bool in_transaction_ = false;
  size_t recipients_ = 0;
  bool chunking_ = false;  // a BDAT chunk of this transaction arrived
  // The message in transit: its sink (null once refused or past the size limit), the bytes
  // taken so far and the piece not yet passed on.
  std::unique_ptr<MessageSink> sink_;
  HookResult sink_refused_;
  bool too_big_ = false;
  size_t message_bytes_ = 0;
  std::string piece_;
};

}  // namespace

void ServeConn(net::Conn& conn, const Options& options, Backend& backend) {
  Protocol(conn, options, backend).Run();
}

namespace {

std::shared_ptr<net::Account> AccountOf(const Options& o) {
  if (o.account) return o.account;
  net::AccountLimits limits;
  limits.connections = std::max<size_t>(o.max_connections, 1);
  limits.connections_per_address = o.max_sessions_per_ip;
  return std::make_shared<net::Account>(limits);
}

Options WithAccount(Options o) {
  o.account = AccountOf(o);
  return o;
}

}  // namespace

Server::Server(Options options, Backend& backend)
    : options_(WithAccount(std::move(options))),
      backend_(backend),
      server_(net::ConnServerOptions{
          .account = options_.account,
          .on_refused =
              [](net::Conn& conn) {
                // The connection server gives no time for this write: it fails rather than wait.
                net::CountUndelivered(
                    "smtp refusal",
                    conn.Write("421 4.7.0 Too many connections from your address\r\n"));
              },
          .log_tag = options_.log_tag}) {}

Server::~Server() { Close(); }

base::Status Server::Listen(std::string_view address) { return server_.Listen(address); }

base::Status Server::Start() {
  return server_.Start([this](net::Conn& c) { ServeConn(c, options_, backend_); });
}

void Server::Shutdown(net::Conn::Deadline deadline) { (void)server_.Shutdown(deadline); }

void Server::Close() { server_.Close(); }

std::string Server::addr() const { return server_.addr(); }

base::Status Server::HealthCheck() const {
  if (auto probed = server_.Probe(); !probed) {
    return base::Wrap(probed.error(), "smtp health check failed");
  }
  return base::Ok();
}

}  // namespace vt::smtp
