// One FTP session on one control connection: the greeting, the command loop with its state
// (user, login, TLS, root and current directory, restart offset, rename source, data
// connection mode) and every command's replies and effects. Runs on one thread at a time
// (net::ProtocolServer) and is never shared; the server and the connection outlive it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "ftp/passive.h"
#include "ftp/paths.h"
#include "ftp/quota.h"
#include "ftp/root.h"
#include "ftp/server.h"
#include "ftp/upload.h"
#include "net/account.h"
#include "net/conn.h"
#include "net/line_reader.h"
#include "net/tls.h"
#include "net/writer.h"

namespace vt::ftp {

class Session {
 public:
  Session(Server& server, net::Conn& conn);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Serves until QUIT, a read error, five minutes without a command line, a failed TLS
  // handshake or an overlong line.
  void Run();

 private:
  enum class Flow { kContinue, kEnd };
  struct Command;
  // A command table body for a command that never ends the session.
  template <void (Session::*kCommand)(std::string_view)>
  static Flow Continue(Session& s, std::string_view arg);

  base::Status ReadLine(std::string* line);
  void Reply(int code, std::string_view text);
  Flow Dispatch(std::string_view verb, std::string_view arg);

  // Commands; a few end the session.
  void User(std::string_view arg);
  void Pass(std::string_view arg);
  Flow Auth(std::string_view arg);
  void Pbsz(std::string_view arg);
  void Prot(std::string_view arg);
  void Pwd(std::string_view arg);
  void Cwd(std::string_view arg);
  void Mkd(std::string_view arg);
  void Remove(std::string_view arg, std::string_view ok, std::string_view failed);
  void Rnfr(std::string_view arg);
  void Rnto(std::string_view arg);
  void Size(std::string_view arg);
  void Mdtm(std::string_view arg);
  void Rest(std::string_view arg);
  void Pasv(std::string_view arg);
  void Port(std::string_view arg);
  void List(std::string_view arg, bool names_only);
  void Retr(std::string_view arg);
  void Stor(std::string_view arg);

  // The login checks after TLS: rate limit, lockout, panel password, FTP account.
  void CheckLogin(std::string_view password);
  void EndLogin();
  Mapped Map(std::string_view arg) const;
  // The entry that a client path names, its last name not resolved (a symbolic link is the link
  // itself); `inside` false for the root or anything that does not map into it.
  Mapped MapEntry(std::string_view arg) const;
  // Opens the transfer's data connection, from PORT or the latest PASV: "active mode
  // connection failed: ...", "passive mode connection timeout". A passive one that its listener
  // protects stays with the listener until ProtectData.
  base::Status OpenData();
  // The transfer's data connection, registered with the server until DropData.
  void SetData(std::unique_ptr<net::Conn> conn);
  void DropData();
  // OpenData, or false after the 425 reply.
  bool OpenDataOrReply();
  // Closes the data connection (or drops the listener that holds it), then replies.
  void CloseAndReply(int code, std::string_view text);
  // Closes the data connection, then 226 when everything was sent, else 426.
  void EndTransfer(bool sent);
  // With PROT P, the data connection once its TLS handshake has ended (after the 150 reply):
  // the listener's, or one run here. Null when it failed (the 425 reply sent, the connection
  // closed).
  net::Conn* ProtectData();
  void Deadline(net::Conn& c) const;
  // The disk bound of the logged-in account's uploads.
  DiskBound DiskBoundOfAccount();

  Server& server_;
  net::Conn& conn_;
  // The session's replies: once one fails the session ends, and Run checks them at its end.
  net::Writer out_;
  const std::string client_ip_;
  std::shared_ptr<const net::TLSContext> tls_ctx_;
  net::LineReader in_;
  // Until a login succeeds: the deadlines of the account's units (a handshake, a command line,
  // the login).
  net::PeerDeadlines deadlines_;

  bool tls_ = false;
  bool pbsz_ = false;
  bool protect_data_ = false;
  std::string user_;
  std::string account_id_;  // the panel user's id, from the last login
  bool logged_in_ = false;
  std::string root_;
  Root dir_ = Root::None("");  // root_ held open once logged in
  std::string cwd_ = "/";
  int64_t rest_ = 0;
  std::string rename_from_;
  bool has_rename_ = false;
  std::string active_addr_;
  std::unique_ptr<PassiveListener> passive_;
  // The transfer under way: its connection, or the listener that is protecting it.
  std::unique_ptr<net::Conn> data_;
  std::unique_ptr<PassiveListener> data_listener_;
};

// A command line (its line end already gone) split at its first blank: the verb before it and
// the argument after it, kept whole, so that names with leading or trailing blanks stay as
// the client sent them. No blank: the whole line is the verb and the argument is empty.
struct CommandLine {
  std::string_view verb;
  std::string_view arg;
};
CommandLine SplitCommandLine(std::string_view line);

// The IPv4 text of an address host ("::ffff:a.b.c.d" as "a.b.c.d"); other texts unchanged.
std::string PlainIPv4(std::string_view host);

}  // namespace vt::ftp
