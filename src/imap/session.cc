/*
 * Drives one IMAP connection from greeting to close. Run reads a line and splits it, and Dispatch
 * picks a handler according to whether the session is logged in and has a folder selected. Replies
 * gather in the Writer, which Run flushes after each command; a handler that returns false ends
 * the connection. LOGIN and AUTHENTICATE take the same path: MayAuthenticate, the Backend's check,
 * then AuthFailed or LoggedIn.
 */
#include <fmt/format.h>

#include "base/log.h"
#include "base/strings.h"
#include "imap/session_internal.h"

namespace vt::imap {
namespace internal {
namespace {

constexpr size_t kWriteBuffer = 16384;

}  // namespace

void Writer::Write(std::string_view s) {
  if (failed_) return;
  buf_.append(s);
  // Checked after the append, so one piece is not split: 16,000 bytes held plus 1,000 new go out
  // as a single write of 17,000.
  if (buf_.size() >= kWriteBuffer) Flush();
}

void Writer::Flush() {
  if (failed_ || buf_.empty()) return;
  // failed_ is not reset, and it is what stops the loop in Run.
  if (!conn_.Write(buf_)) failed_ = true;
  buf_.clear();
}

Session::Session(net::Conn& conn, Backend& backend, const SessionOptions& options,
                 std::string client_ip, Admission admission)
    : conn_(conn),
      backend_(backend),
      options_(options),
      client_ip_(std::move(client_ip)),
      // A bare LF ends a line too; the command loop sets each command's deadline.
      in_(conn, {.max_line_bytes = kMaxLineBytes, .bare_lf_ends_line = true}),
      out_(conn),
      deadlines_(options.account, options.timeout),
      validity_(static_cast<uint32_t>(backend.clock().Now().Unix())) {
  // Besides setting the login deadline, a filled probation_until_ tells AuthFailed that a single
  // failed try ends the connection.
  if (admission == Admission::kProbation) {
    probation_until_ = net::Conn::Clock::now() + backend.limits().probation_time;
    deadlines_.LoginBy(*probation_until_);
  }
  // Before a login each wait for input has the nearest of its deadlines.
  in_.set_before_wait([this]() -> base::Status {
    // The argument says whether part of a line has arrived, since a line once begun has a deadline
    // of its own. After the login this hook does nothing and the deadline set in Run holds.
    if (!logged_in()) conn_.SetReadDeadline(deadlines_.NextWait(!in_.buffered().empty()));
    return base::Ok();
  });
}

void Session::Reply(std::string_view tag, std::string_view text) {
  out_.Write(tag);
  out_.Write(" ");
  out_.Write(text);
  out_.Write("\r\n");
}

void Session::Run() {
  out_.Write("* OK IMAP4rev1 ready\r\n");
  out_.Flush();
  while (!out_.failed()) {
    // Renewed on each pass, so the timeout covers one command and its reply, not the whole
    // session.
    conn_.SetDeadline(net::Conn::Clock::now() + options_.timeout);
    // Waiting for the next command is idle time: a server that shuts down ends it.
    if (!conn_.MarkIdle()) return;
    auto line = in_.ReadLine();
    // From here on a shutdown lets the command finish instead of ending the connection.
    conn_.MarkActive();
    if (!line) {
      // The line passed the reader's cap: the tests see 8,000 bytes of arguments served and 8,200
      // refused. Other read errors end the session without a word.
      if (line.error().code() == base::ErrorCode::kResourceExhausted) {
        out_.Write("* BYE Command line too long\r\n");
        out_.Flush();
      } else if (net::IsTimeout(line.error()) && !logged_in()) {
        deadlines_.CountExpiry();  // the connection ends either way
      }
      return;
    }
    // The begun line is complete, so its deadline must not run on into the wait for the next
    // command.
    deadlines_.LineDone();
    const std::string_view text = base::TrimSpace(*line);
    if (text.empty()) continue;
    auto cmd = SplitCommandLine(text);
    bool keep = true;
    if (!cmd) {
      // No command could be split off, so the whole text serves as the tag: "a1" alone is answered
      // "a1 BAD Invalid command".
      Reply(text, "BAD Invalid command");
    } else {
      keep = Dispatch(*cmd);
    }
    out_.Flush();
    if (!keep) return;
  }
}

bool Session::Dispatch(const CommandLine& cmd) {
  const std::string& tag = cmd.tag;
  const std::string& c = cmd.command;
  if (c == "CAPABILITY") {
    Capability(tag);
  } else if (c == "NOOP") {
    Reply(tag, "OK NOOP completed");
  } else if (c == "LOGOUT") {
    out_.Write("* BYE Logging out\r\n");
    Reply(tag, "OK LOGOUT completed");
    out_.Flush();
    return false;
  } else if (c == "LOGIN") {
    return Login(tag, cmd.args);
  } else if (c == "AUTHENTICATE") {
    return Authenticate(tag, cmd.args);
  } else if (c == "CLOSE") {
    Close(tag);
  } else if (c == "LIST" || c == "SELECT" || c == "EXAMINE" || c == "STATUS" || c == "APPEND") {
    // A known command in the wrong state gets NO; BAD is kept for names that match nothing here.
    if (!logged_in()) {
      Reply(tag, "NO Not authenticated");
    } else if (c == "LIST") {
      List(tag);
    } else if (c == "SELECT" || c == "EXAMINE") {
      Select(tag, cmd.args, c == "EXAMINE");
    } else if (c == "STATUS") {
      Status(tag, cmd.args);
    } else {
      // Unlike the other folder commands, APPEND reads a literal from the connection and so may
      // have to end it.
      return Append(tag, cmd.args);
    }
  } else if (c == "FETCH" || c == "STORE" || c == "SEARCH" || c == "EXPUNGE") {
    if (!selected()) {
      Reply(tag, "NO No mailbox selected");
    } else if (c == "FETCH") {
      Fetch(tag, cmd.args);
    } else if (c == "SEARCH") {
      Search(tag, cmd.args);
    } else if (read_only_) {
      // FETCH and SEARCH are matched before this test, so a folder opened with EXAMINE still
      // serves them.
      Reply(tag, "NO Mailbox is read-only");
    } else if (c == "STORE") {
      Store(tag, cmd.args);
    } else {
      Expunge(tag);
    }
  } else {
    Reply(tag, "BAD Unknown command: " + c);
  }
  return true;
}

void Session::Capability(const std::string& tag) {
  out_.Write(options_.allow_passwords ? "* CAPABILITY IMAP4rev1 AUTH=PLAIN\r\n"
                                      : "* CAPABILITY IMAP4rev1 LOGINDISABLED\r\n");
  Reply(tag, "OK CAPABILITY completed");
}

bool Session::AuthFailed(const std::string& tag, std::string_view reply, const base::Error& err) {
  if (err.Is(base::ErrorCode::kUnavailable)) {
    // No check could be made now: a temporary refusal, which costs the connection no try.
    Reply(tag, "NO [UNAVAILABLE] " + err.message() + ", try again later");
    return true;
  }
  // The tagged answer goes out before any BYE. With the tests' policy the third wrong password
  // comes back as kResourceExhausted and closes the connection, whichever of the two login
  // commands carried it.
  Reply(tag, reply);
  // On probation there is one try.
  if (!err.Is(base::ErrorCode::kResourceExhausted) && !probation_until_) return true;
  out_.Write("* BYE Too many authentication failures\r\n");
  out_.Flush();
  return false;
}

bool Session::MayAuthenticate(const std::string& tag, std::string_view command) {
  if (logged_in()) {
    Reply(tag, "NO Already authenticated");
    return false;
  }
  if (!options_.allow_passwords) {
    Reply(tag, fmt::format("NO [PRIVACYREQUIRED] {} disabled without TLS", command));
    return false;
  }
  return true;
}

bool Session::LoggedIn(const std::string& tag, Mailbox box) {
  const char* why = "too many sessions";
  if (!session_charge_.Take(options_.account, box.local + "@" + box.domain, client_ip_, &why,
                            box.owner)) {
    base::Logf("[imap] login of {}@{} from {} refused: {}", box.local, box.domain, client_ip_, why);
    Reply(tag, std::string("NO [UNAVAILABLE] ") + why);
    out_.Flush();
    return false;
  }
  // logged_in() looks at box_, so this line opens the folder commands. It follows the charge so
  // that a login refused by a cap leaves the session logged out.
  box_ = std::move(box);
  probation_until_.reset();
  // A signed-in peer has no login deadline and is the last to lose its slot to a newcomer.
  deadlines_.LoggedIn();
  conn_.MarkTrusted();
  return true;
}

bool Session::Login(const std::string& tag, const std::string& args) {
  // The refusal is already answered and the connection goes on, hence true.
  if (!MayAuthenticate(tag, "LOGIN")) return true;
  const std::vector<std::string> tokens = ParseIMAPArgs(base::TrimSpace(args));
  if (tokens.size() != 2) {
    Reply(tag, "BAD Invalid LOGIN format");
    return true;
  }
  auto box =
      backend_.Authenticate(Unquote(tokens[0]), Unquote(tokens[1]), client_ip_, login_failures_);
  if (!box) return AuthFailed(tag, "NO [AUTHENTICATIONFAILED] LOGIN failed", box.error());
  if (!LoggedIn(tag, std::move(*box))) return false;
  Reply(tag, "OK LOGIN completed");
  return true;
}

bool Session::Authenticate(const std::string& tag, const std::string& args) {
  if (!MayAuthenticate(tag, "AUTHENTICATE")) return true;
  const std::string upper = base::AsciiUpper(args);
  base::Result<std::string> decoded = base::InvalidArgument("");
  if (base::StartsWith(upper, "PLAIN ")) {
    // Cut from `args`, not `upper`, because base64 is case-sensitive; 6 is the length of "PLAIN ".
    decoded = Base64Decode(std::string_view(args).substr(6));
  } else if (upper == "PLAIN") {
    out_.Write("+ \r\n");
    // The client waits for this prompt before it sends its response, and Run flushes only after
    // the handler returns, so without a flush here both sides would wait.
    out_.Flush();
    auto line = in_.ReadLine();
    if (!line) {
      if (line.error().code() == base::ErrorCode::kResourceExhausted) {
        out_.Write("* BYE Command line too long\r\n");
      } else {
        Reply(tag, "NO Authentication failed");
      }
      out_.Flush();
      return false;
    }
    const std::string_view response = base::TrimSpace(*line);
    if (response == "*") {
      Reply(tag, "NO Authentication cancelled");
      return true;
    }
    decoded = Base64Decode(response);
  } else {
    Reply(tag, "NO Unsupported mechanism");
    return true;
  }
  if (!decoded) {
    Reply(tag, "NO Invalid base64");
    return true;
  }
  const std::vector<std::string> parts = [&] {
    std::vector<std::string> out;
    std::string_view rest = *decoded;
    // Cuts at the first two NULs only, so a later one stays in the password. "\0alice\0pw" gives
    // "", "alice" and "pw"; "a\0b" gives two parts and is refused below.
    for (int i = 0; i < 2; ++i) {
      const size_t nul = rest.find('\0');
      if (nul == std::string_view::npos) break;
      out.emplace_back(rest.substr(0, nul));
      rest.remove_prefix(nul + 1);
    }
    out.emplace_back(rest);
    return out;
  }();
  if (parts.size() != 3) {
    Reply(tag, "NO Invalid authentication format");
    return true;
  }
  // parts[0], the authorization identity, has no effect: the login is that of parts[1].
  auto box = backend_.Authenticate(parts[1], parts[2], client_ip_, login_failures_);
  if (!box) return AuthFailed(tag, "NO Authentication failed", box.error());
  if (!LoggedIn(tag, std::move(*box))) return false;
  Reply(tag, "OK AUTHENTICATE succeeded");
  return true;
}

}  // namespace internal

void ServeSession(net::Conn& conn, Backend& backend, const SessionOptions& options,
                  const std::string& client_ip, Admission admission) {
  // The Session lives for this one statement, and the charge taken at login goes with it. It keeps
  // references to `conn`, `backend` and `options`, which have to last until Run returns.
  internal::Session(conn, backend, options, client_ip, admission).Run();
}

}  // namespace vt::imap
