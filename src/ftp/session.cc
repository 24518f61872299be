#include "ftp/session.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <vector>

#include "base/dir_size.h"
#include "base/file_names.h"
#include "base/files.h"
#include "base/log.h"
#include "base/strings.h"
#include "net/addr.h"
#include "net/dial.h"
#include "net/writer.h"
#include "store/ftp.h"
#include "store/users.h"
#include "workload/group.h"

namespace vt::ftp {
namespace {

using namespace std::chrono_literals;

constexpr auto kCommandWait = 300s;  // one command line
constexpr auto kWriteWait = 300s;    // one reply, one block of a transfer
constexpr size_t kBcryptMaxPasswordBytes = 72;

// A name whose root would not be a directory of its own directly under the FTP home.
bool UsableRootName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace

CommandLine SplitCommandLine(std::string_view line) {
  const size_t blank = line.find(' ');
  if (blank == std::string_view::npos) return {line, {}};
  return {line.substr(0, blank), line.substr(blank + 1)};
}

std::string PlainIPv4(std::string_view host) {
  constexpr std::string_view kMapped = "::ffff:";
  if (host.size() > kMapped.size() && host.substr(0, kMapped.size()) == kMapped &&
      host.find('.') != std::string_view::npos) {
    return std::string(host.substr(kMapped.size()));
  }
  return std::string(host);
}

// A command's verb, whether it needs a login, and its body.
struct Session::Command {
  bool login;
  Flow (*run)(Session&, std::string_view);
};

Session::Session(Server& server, net::Conn& conn)
    : server_(server),
      conn_(conn),
      out_(conn),
      client_ip_(PlainIPv4(net::HostOf(conn.remote_addr()))),
      // A bare LF ends a command line too; ReadLine gives each line its own deadline.
      in_(conn, {.max_line_bytes = server.options().max_line_bytes, .bare_lf_ends_line = true}),
      deadlines_(&server.account(), kCommandWait) {
  // Before a login each wait for input has the nearest of its deadlines.
  in_.set_before_wait([this]() -> base::Status {
    if (!deadlines_.logged_in()) {
      conn_.SetReadDeadline(deadlines_.NextWait(!in_.buffered().empty()));
    }
    return base::Ok();
  });
}

Session::~Session() { DropData(); }

void Session::Deadline(net::Conn& c) const { c.SetDeadline(net::Conn::Clock::now() + kWriteWait); }

void Session::Reply(int code, std::string_view text) {
  conn_.SetWriteDeadline(net::Conn::Clock::now() + kWriteWait);
  out_.Write(fmt::format("{} {}\r\n", code, text));
}

base::Status Session::ReadLine(std::string* line) {
  conn_.SetReadDeadline(net::Conn::Clock::now() + kCommandWait);
  // Waiting for the next command is idle time: a server that shuts down ends it.
  if (!conn_.MarkIdle()) return base::Unavailable("ftp: shutting down");
  auto read = in_.ReadLine();
  conn_.MarkActive();
  if (!read && net::IsTimeout(read.error()) && !deadlines_.logged_in()) {
    deadlines_.CountExpiry();  // the session ends either way
  }
  VT_ASSIGN_OR_RETURN(*line, std::move(read));
  deadlines_.LineDone();
  return base::Ok();
}

void Session::Run() {
  Reply(220, "FTP Server Ready");
  tls_ctx_ = server_.TLS();
  std::string line;
  for (;;) {
    if (auto read = ReadLine(&line); !read) {
      if (read.error().code() == base::ErrorCode::kResourceExhausted) {
        Reply(500, "Command line too long");
        conn_.LingeringClose(std::chrono::seconds(2));
      }
      break;
    }
    if (line.empty()) continue;
    const CommandLine cmd = SplitCommandLine(line);
    // A reply that could not be sent ends the session: its peer is gone or not reading.
    if (Dispatch(cmd.verb, cmd.arg) == Flow::kEnd || out_.failed()) break;
  }
  passive_.reset();
  // The one check of the session's replies. A peer that leaves mid-session is nothing the node
  // can tell anyone about, so it is only counted.
  net::CountUndelivered("ftp reply", out_.Check());
}

template <void (Session::*kCommand)(std::string_view)>
Session::Flow Session::Continue(Session& s, std::string_view arg) {
  (s.*kCommand)(arg);
  return Flow::kContinue;
}

Session::Flow Session::Dispatch(std::string_view verb_text, std::string_view arg) {
  using F = Flow;
  static const std::map<std::string, Command, std::less<>> kCommands = {
      {"USER", {false, &Continue<&Session::User>}},
      {"PASS", {false, &Continue<&Session::Pass>}},
      {"AUTH", {false, [](Session& s, std::string_view a) { return s.Auth(a); }}},
      {"PBSZ", {false, &Continue<&Session::Pbsz>}},
      {"PROT", {false, &Continue<&Session::Prot>}},
      {"QUIT",
       {false,
        [](Session& s, std::string_view) {
          s.Reply(221, "Goodbye");
          return F::kEnd;
        }}},
      {"SYST",
       {false,
        [](Session& s, std::string_view) {
          s.Reply(215, "UNIX Type: L8");
          return F::kContinue;
        }}},
      {"FEAT",
       {false,
        [](Session& s, std::string_view) {
          s.conn_.SetWriteDeadline(net::Conn::Clock::now() + kWriteWait);
          s.out_.Write(
              "211-Features:\r\n SIZE\r\n MDTM\r\n PASV\r\n AUTH TLS\r\n PBSZ\r\n"
              " PROT\r\n211 End\r\n");
          return F::kContinue;
        }}},
      {"NOOP",
       {false,
        [](Session& s, std::string_view) {
          s.Reply(200, "NOOP ok");
          return F::kContinue;
        }}},
      {"OPTS",
       {false,
        [](Session& s, std::string_view) {
          s.Reply(200, "Options set");
          return F::kContinue;
        }}},
      {"TYPE",
       {false,
        [](Session& s, std::string_view a) {
          s.Reply(200, "Type set to " + std::string(a));
          return F::kContinue;
        }}},
      {"PWD", {true, &Continue<&Session::Pwd>}},
      {"XPWD", {true, &Continue<&Session::Pwd>}},
      {"CWD", {true, &Continue<&Session::Cwd>}},
      {"XCWD", {true, &Continue<&Session::Cwd>}},
      // Clients take a 2xx reply to CDUP for a move up, so it is one.
      {"CDUP",
       {true,
        [](Session& s, std::string_view) {
          s.Cwd("..");
          return F::kContinue;
        }}},
      {"XCUP",
       {true,
        [](Session& s, std::string_view) {
          s.Cwd("..");
          return F::kContinue;
        }}},
      {"MKD", {true, &Continue<&Session::Mkd>}},
      {"XMKD", {true, &Continue<&Session::Mkd>}},
      {"RMD",
       {true,
        [](Session& s, std::string_view a) {
          s.Remove(a, "Remove directory successful", "Remove directory failed");
          return F::kContinue;
        }}},
      {"DELE",
       {true,
        [](Session& s, std::string_view a) {
          s.Remove(a, "Delete successful", "Delete failed");
          return F::kContinue;
        }}},
      {"RNFR", {true, &Continue<&Session::Rnfr>}},
      {"RNTO", {false, &Continue<&Session::Rnto>}},
      {"SIZE", {true, &Continue<&Session::Size>}},
      {"MDTM", {true, &Continue<&Session::Mdtm>}},
      {"REST", {true, &Continue<&Session::Rest>}},
      {"PASV", {true, &Continue<&Session::Pasv>}},
      {"PORT", {true, &Continue<&Session::Port>}},
      {"LIST",
       {true,
        [](Session& s, std::string_view a) {
          s.List(a, false);
          return F::kContinue;
        }}},
      {"NLST",
       {true,
        [](Session& s, std::string_view a) {
          s.List(a, true);
          return F::kContinue;
        }}},
      {"RETR", {true, &Continue<&Session::Retr>}},
      {"STOR", {true, &Continue<&Session::Stor>}},
  };
  static constexpr std::string_view kExtended[] = {"EPRT", "EPSV"};
  static constexpr std::string_view kNotImplemented[] = {"ACCT", "HELP", "MODE", "STRU",
                                                         "REIN", "SITE", "SMNT"};
  const std::string verb = base::AsciiUpper(verb_text);
  if (verb.size() < 3 || verb.size() > 4) {
    Reply(502, "Command not recognized");
    return Flow::kContinue;
  }
  if (std::find(std::begin(kExtended), std::end(kExtended), verb) != std::end(kExtended)) {
    Reply(502, "Extended passive/active mode not supported");
    return Flow::kContinue;
  }
  if (std::find(std::begin(kNotImplemented), std::end(kNotImplemented), verb) !=
      std::end(kNotImplemented)) {
    Reply(202, "Command not implemented");
    return Flow::kContinue;
  }
  auto it = kCommands.find(verb);
  if (it == kCommands.end()) {
    Reply(502, "Command not recognized");
    return Flow::kContinue;
  }
  if (it->second.login && !logged_in_) {
    Reply(530, "Not logged in");
    return Flow::kContinue;
  }
  // The system calls stop at a NUL, so a path holding one would name another file than the one
  // the client sent; no other control character belongs in a path either.
  static constexpr std::string_view kPathVerbs[] = {"CWD",  "XCWD", "MKD",  "XMKD", "RMD",
                                                    "DELE", "RNFR", "RNTO", "SIZE", "MDTM",
                                                    "LIST", "NLST", "RETR", "STOR"};
  if (base::HasControlChar(arg) &&
      std::find(std::begin(kPathVerbs), std::end(kPathVerbs), verb) != std::end(kPathVerbs)) {
    Reply(501, "Invalid character in path");
    return Flow::kContinue;
  }
  return it->second.run(*this, arg);
}

// --- Login and TLS ---

void Session::User(std::string_view arg) {
  if (arg.empty()) {
    Reply(501, "Syntax error");
    return;
  }
  user_ = std::string(arg);
  logged_in_ = false;
  Reply(331, "Password required");
}

void Session::EndLogin() {
  user_.clear();
  logged_in_ = false;
  dir_ = Root::None("");
}

void Session::Pass(std::string_view arg) {
  if (user_.empty()) {
    Reply(503, "Login with USER first");
    return;
  }
  if (arg.empty()) {
    Reply(501, "Syntax error");
    return;
  }
  // Passwords never travel in the clear: without TLS on this connection no login is possible,
  // also on a node that has no certificate.
  if (!tls_) {
    EndLogin();
    Reply(530, "AUTH TLS required before authentication");
    return;
  }
  CheckLogin(arg);
}

void Session::CheckLogin(std::string_view password) {
  const LoginServices& login = server_.login();
  const std::string user = user_;
  auto audit_failure = [&](std::string_view detail) {
    if (login.audit != nullptr) {
      login.audit->LogFailure("ftp_login", "", user, client_ip_, "ftp", detail, "ftp");
    }
  };
  auto refuse = [&](int code, std::string_view text, std::string_view detail) {
    audit_failure(detail);
    EndLogin();
    Reply(code, text);
  };
  // Only this limit counts FTP logins: the panel's lockout never hears of them, so guesses sent
  // to port 21 cannot lock an account out of the panel.
  if (!server_.AllowLogin(client_ip_)) {
    refuse(421, "Too many login attempts, try again later", "rate limit exceeded");
    return;
  }
  // Guesses at one account from many addresses meet its own budget; every name has one, so the
  // refusal tells nothing about which accounts exist.
  LoginBudget& budget = server_.account_failures();
  if (!budget.Begin(user)) {
    refuse(421, "Too many failed logins for this account, try again later",
           "account failure budget exceeded");
    return;
  }
  bool failed = true;
  struct EndCheck {
    LoginBudget& budget;
    const std::string& user;
    const bool& failed;
    ~EndCheck() { budget.End(user, failed); }
  } end_check{budget, user, failed};
  if (password.size() > kBcryptMaxPasswordBytes || !UsableRootName(user)) {
    refuse(530, "Login incorrect", "invalid credentials");
    return;
  }
  auto checked = login.auth.CheckPassword(user, password, client_ip_);
  if (!checked) {
    if (checked.error().Is(base::ErrorCode::kUnavailable)) {
      // No evidence against the password: the account's budget is not charged.
      failed = false;
      refuse(421, "Too many logins in progress, try again later", "password checks busy");
    } else if (checked.error().Is(base::ErrorCode::kUnauthenticated)) {
      refuse(530, "Login incorrect", "invalid credentials");
    } else {
      base::Logf("[ftp] login check failed: {}", checked.error().message());
      refuse(530, "Login incorrect", "login failed: internal error");
    }
    return;
  }
  // Administrator accounts never get FTP access, whatever the store holds.
  if (checked->role == "admin") {
    refuse(530, "Login incorrect", "administrator accounts have no FTP access");
    return;
  }
  auto account = store::GetFTPUserByUsername(server_.store(), user);
  if (!account || account->user_id != checked->user_id) {
    refuse(530, "Login incorrect", "no active FTP account");
    return;
  }
  failed = false;
  account_id_ = checked->user_id;
  std::string root = server_.options().home_dir + "/" + user;
  const bool fresh = !base::FileExists(root);
  if (auto made = base::MakeDirs(root, 0750); !made) {
    base::Logf("[ftp] failed to create chroot dir {}: {}", root, made.error().message());
  } else if (fresh) {
    // Services run what is uploaded here; the session itself works either way.
    if (base::Status st = workload::ShareWithWorkloads(AT_FDCWD, root, root); !st) {
      base::Logf("[ftp] chroot dir {}: {}", root, st.error().message());
    }
  }
  char real[PATH_MAX];
  if (::realpath(root.c_str(), real) != nullptr) root = real;
  root_ = root;
  // Held open for the session: every file operation reaches its target beneath it. Without it
  // every operation fails, as on a root that could not be created.
  if (auto opened = Root::Open(root_)) {
    dir_ = std::move(opened).value();
  } else {
    base::Logf("[ftp] failed to open chroot dir {}: {}", root_, opened.error().message());
    dir_ = Root::None(root_);
  }
  cwd_ = "/";
  logged_in_ = true;
  // A signed-in peer has no login deadline and is the last to lose its slot to a newcomer.
  deadlines_.LoggedIn();
  conn_.MarkTrusted();
  base::Logf("[ftp] user {} logged in (chroot: {})", user, root_);
  if (login.audit != nullptr) {
    login.audit->LogSuccess("ftp_login", checked->user_id, user, client_ip_, "ftp", "FTP login",
                            "ftp");
  }
  Reply(230, "Login successful");
}

Session::Flow Session::Auth(std::string_view arg) {
  const std::string kind = base::AsciiUpper(arg);
  if (kind != "TLS" && kind != "SSL") {
    Reply(504, "Unsupported authentication type");
    return Flow::kContinue;
  }
  if (tls_ctx_ == nullptr) {
    Reply(431, "TLS not configured on server");
    return Flow::kContinue;
  }
  if (tls_) {
    Reply(503, "Already using TLS");
    return Flow::kContinue;
  }
  Reply(234, "AUTH TLS successful");
  const net::Conn::Deadline deadline = deadlines_.Handshake();
  conn_.SetDeadline(deadline);
  // Plain text sent behind AUTH is not taken into the protected session: the reader drops it.
  if (auto st = in_.StartTLS(*tls_ctx_); !st) {
    if (net::IsTimeout(st.error()) || net::Conn::Clock::now() >= deadline) {
      deadlines_.CountExpiry();
    }
    base::Logf("[ftp] TLS handshake failed: {}", st.error().message());
    return Flow::kEnd;
  }
  tls_ = true;
  return Flow::kContinue;
}

void Session::Pbsz(std::string_view) {
  if (!tls_) {
    Reply(503, "PBSZ requires AUTH TLS first");
    return;
  }
  pbsz_ = true;
  Reply(200, "PBSZ=0");
}

void Session::Prot(std::string_view arg) {
  if (!tls_ || !pbsz_) {
    Reply(503, "PROT requires AUTH TLS and PBSZ first");
    return;
  }
  const std::string level = base::AsciiUpper(arg);
  if (level == "P" || level == "C") {
    protect_data_ = level == "P";
    // A pending passive listener protects its connection as the level was when it opened: one
    // that would now run a handshake the client does not begin is dropped (PASV again).
    if (passive_ != nullptr && passive_->protects() && !protect_data_) passive_.reset();
    Reply(200, "Protection level set to " + level);
  } else if (level == "S" || level == "E") {
    Reply(536, "Protection level not supported");
  } else {
    Reply(504, "Unknown protection level");
  }
}

}  // namespace vt::ftp
