// The IMAP session's state and command handlers (internal to the library). The state belongs to
// the thread serving the connection alone. Folder commands are in folders.cc, message commands in
// messages.cc, the connection loop and the login commands in session.cc.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "imap/backend.h"
#include "imap/flags.h"
#include "imap/parse.h"
#include "imap/session.h"
#include "maildir/uidlist.h"
#include "net/account.h"
#include "net/conn.h"
#include "net/line_reader.h"

namespace vt::imap::internal {

// Buffers replies and writes them in pieces of at least 16 KiB (one full TLS record), or on
// Flush. After a failed
// write everything is dropped and failed() holds.
class Writer {
 public:
  explicit Writer(net::Conn& conn) : conn_(conn) {}
  void Write(std::string_view s);
  void Flush();
  bool failed() const { return failed_; }

 private:
  net::Conn& conn_;
  std::string buf_;
  bool failed_ = false;
};

// The leading bytes of a message SearchHeaderLines looks at.
inline constexpr size_t kSearchHeaderBytes = 4096;

// What SEARCH keeps of a message of `size` bytes whose bytes (or first bytes) are `message`:
// the upper-cased FROM and SUBJECT lines of the header block within its first 4096 bytes, read
// from the file of `stamp` (unknown by default: SEARCH then reads the file once more).
std::shared_ptr<const maildir::CachedHeaders> SearchHeaderLines(std::string_view message,
                                                                int64_t size,
                                                                maildir::MessageStamp stamp = {});

// Drops the entries of `v` whose index `gone` holds, keeping the others' order, in one pass.
template <typename T>
void EraseMarked(std::vector<T>& v, const std::vector<bool>& gone) {
  size_t kept = 0;
  for (size_t i = 0; i < v.size(); ++i) {
    if (gone[i]) continue;
    if (kept != i) v[kept] = std::move(v[i]);
    ++kept;
  }
  v.resize(kept);
}

// A value shared, read-only, with other holders until this holder changes it: Mutable copies it
// first, once, and the copy is this holder's alone from then on.
template <typename T>
class CopyOnWrite {
 public:
  CopyOnWrite() : value_(std::make_shared<const T>()) {}
  void Share(std::shared_ptr<const T> value) {
    value_ = std::move(value);
    own_ = nullptr;
  }
  void Clear() { Share(std::make_shared<const T>()); }
  const T& operator*() const { return *value_; }
  const T* operator->() const { return value_.get(); }
  const std::shared_ptr<const T>& shared() const { return value_; }
  // Whether the value is this holder's own copy.
  bool owned() const { return own_ != nullptr; }
  // Makes `value` this holder's own.
  void Own(T value) {
    auto own = std::make_shared<T>(std::move(value));
    own_ = own.get();
    value_ = std::move(own);
  }
  // Drops the entries whose index `gone` holds (a vector value), keeping the others' order, in
  // one pass: a shared value is not copied whole first.
  void EraseMarked(const std::vector<bool>& gone) {
    if (owned()) return internal::EraseMarked(*own_, gone);
    T kept;
    kept.reserve(value_->size());
    for (size_t i = 0; i < value_->size(); ++i) {
      if (!gone[i]) kept.push_back((*value_)[i]);
    }
    Own(std::move(kept));
  }
  // The value, to be shared from now on: a later change copies it again.
  std::shared_ptr<const T> Publish() {
    own_ = nullptr;
    return value_;
  }
  T& Mutable() {
    if (own_ == nullptr) {
      auto copy = std::make_shared<T>(*value_);
      own_ = copy.get();
      value_ = std::move(copy);
    }
    return *own_;
  }

 private:
  std::shared_ptr<const T> value_;  // never null
  T* own_ = nullptr;                // value_, when this holder made it
};

class Session {
 public:
  Session(net::Conn& conn, Backend& backend, const SessionOptions& options, std::string client_ip,
          Admission admission);
  void Run();

 private:
  // Returns false when the connection is to be closed.
  bool Dispatch(const CommandLine& cmd);
  bool logged_in() const { return !box_.local.empty(); }
  bool selected() const { return !selected_.empty(); }
  void Reply(std::string_view tag, std::string_view text);

  void Capability(const std::string& tag);
  bool Login(const std::string& tag, const std::string& args);
  bool Authenticate(const std::string& tag, const std::string& args);
  // Answers and gives false when a login may not be tried now (logged in, or no TLS).
  bool MayAuthenticate(const std::string& tag, std::string_view command);
  // Answers a failed login; false when the connection is to be closed (it has used up its
  // failed logins).
  bool AuthFailed(const std::string& tag, std::string_view reply, const base::Error& err);
  // A login succeeded: the session is charged to the account as the mailbox's. False (the
  // login answered NO and the connection to be closed) when a cap of signed-in sessions
  // refuses it.
  bool LoggedIn(const std::string& tag, Mailbox box);

  void List(const std::string& tag);
  void Select(const std::string& tag, const std::string& args, bool read_only);
  void Status(const std::string& tag, const std::string& args);
  bool Append(const std::string& tag, const std::string& args);
  // Asks the kernel to acknowledge what has arrived at once (TCP_QUICKACK).
  void AckPromptly();
  void Close(const std::string& tag);

  void Fetch(const std::string& tag, const std::string& args);
  void Store(const std::string& tag, const std::string& args);
  void Search(const std::string& tag, const std::string& args);
  void Expunge(const std::string& tag);

  // The session flag set of message n (1-based), made from its file name when missing.
  FlagSet& FlagsOf(int64_t n);
  // The flags STORE set on the message at index i; null when none did (the file name's hold).
  const FlagSet* SessionFlags(size_t i) const { return flags_.empty() ? nullptr : flags_[i].get(); }
  // The folder name checked for SELECT, EXAMINE, STATUS and APPEND; answers NO when refused.
  bool ClientFolderOK(const std::string& tag, std::string_view mailbox);
  // The header lines SEARCH looks at of the message at index i: kept by the session once
  // looked up, else from the folder's cache when it holds them for the file's size, else read
  // from the file (and cached). Null when the file cannot be read.
  std::shared_ptr<const maildir::CachedHeaders> SearchHeaders(size_t i);

  net::Conn& conn_;
  Backend& backend_;
  const SessionOptions& options_;
  const std::string client_ip_;
  net::LineReader in_;
  Writer out_;
  int login_failures_ = 0;  // counted by the LoginPolicy
  // Until a login succeeds on a connection admitted on probation: when the probation ends.
  std::optional<net::Conn::Deadline> probation_until_;
  // Until a login succeeds: the deadlines of the account's units (a command line, the login).
  net::PeerDeadlines deadlines_;

  Mailbox box_;                        // empty until a login succeeds
  net::SessionCharge session_charge_;  // held from the login on
  std::string selected_;               // empty: nothing selected
  bool read_only_ = false;             // the selection came from EXAMINE
  // The selection's listing (names, sizes and places); sequence number n is index n-1. Shared
  // with every session that selected the unchanged folder, until this one changes its own view
  // (STORE renaming a file, APPEND, EXPUNGE), so a SELECT copies nothing.
  CopyOnWrite<std::vector<maildir::MessageFile>> messages_;
  CopyOnWrite<std::vector<uint32_t>> uids_;  // parallel to messages_, shared alike
  // Parallel to messages_ from the selection's first STORE on (empty until then): set by STORE
  // (null: the flags of the file's name). A pointer each, not a set: a big folder's selection
  // holds one per message.
  std::vector<std::unique_ptr<FlagSet>> flags_;
  // Parallel to messages_ from the selection's first SEARCH on (empty until then, so a SELECT of a
  // big folder allocates none): the header lines SEARCH looked at, so that a repeated search of
  // the selection looks nothing up (a message's bytes never change under its name).
  // Shared, like the listing, when an earlier session's search left its row (MessageCache::Row)
  // for the same listing.
  CopyOnWrite<maildir::MessageCache::Row> headers_;
  std::shared_ptr<maildir::UIDList> uid_list_;  // the selected folder's, when it opened
  // The leading bytes of the message SEARCH reads, one buffer for every message.
  std::string read_buf_;
  uint32_t next_uid_ = 1;
  uint32_t validity_ = 0;
};

}  // namespace vt::imap::internal
