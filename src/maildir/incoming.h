// IncomingMessage: one message written into its mailbox's tmp/ as its bytes arrive (an IMAP
// APPEND literal; a SpoolFile), so that no more of it than a read's worth is ever held in memory.
// Its bytes count in the mailbox's usage figure as they are written, and a write that takes the
// mailbox past its quota fails. Commit makes it a message of its folder as Maildir::DeliverToFolder
// does (file synced, renamed, folder synced); an uncommitted message's file is removed and its
// bytes uncounted when the object goes. Used by one thread; the Maildir must outlive it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "maildir/maildir.h"
#include "maildir/spool_file.h"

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

  int64_t size() const { return file_->size(); }

 private:
  friend class Maildir;
  IncomingMessage(std::string dir, std::string name, std::unique_ptr<SpoolFile> file)
      : dir_(std::move(dir)), name_(std::move(name)), file_(std::move(file)) {}

  const std::string dir_;  // the folder's directory the message goes to
  const std::string name_;
  std::unique_ptr<SpoolFile> file_;  // in the Maildir's tmp/, charged to its usage
};

}  // namespace vt::maildir
