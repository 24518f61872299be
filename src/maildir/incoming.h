// IncomingMessage: one message written into its mailbox's tmp/ as its bytes arrive (an IMAP
// APPEND literal), so that no more of it than a read's worth is ever held in memory. Its bytes
// count in the mailbox's usage figure as they are written, and a write that takes the mailbox
// past its quota fails. Commit makes it a message of its folder as Maildir::DeliverToFolder does
// (file synced, renamed, folder synced); an uncommitted message's file is removed and its bytes
// uncounted when the object goes. Used by one thread; the Maildir must outlive it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "maildir/maildir.h"

namespace vt::maildir {

class IncomingMessage {
 public:
  ~IncomingMessage();
  IncomingMessage(const IncomingMessage&) = delete;
  IncomingMessage& operator=(const IncomingMessage&) = delete;

  // Appends `bytes` to the file. kResourceExhausted "mailbox quota exceeded (...)" when the
  // mailbox's usage, these bytes counted, is past its quota; the message can then only be
  // dropped. Any failure leaves the message unusable (later writes and Commit fail).
  base::Status Write(std::string_view bytes);
  // Syncs and closes the file, renames it into its folder and syncs the folder; returns the
  // message's file name (its info suffix included).
  base::Result<std::string> Commit();

  int64_t size() const { return written_; }

 private:
  friend class Maildir;
  IncomingMessage(const Maildir& md, std::string domain, std::string local, std::string base,
                  std::string dir, std::string name, int fd, int64_t quota_bytes);
  // Closes and removes the file and uncounts what it counted.
  void Drop();

  const Maildir& md_;
  const std::string domain_, local_;
  const std::string base_;  // the Maildir directory
  const std::string dir_;   // the folder's directory the message goes to
  const std::string name_;
  std::string tmp_path_;
  int fd_;
  const int64_t quota_bytes_;  // 0: none
  int64_t written_ = 0;
  bool failed_ = false;
  bool committed_ = false;
};

}  // namespace vt::maildir
