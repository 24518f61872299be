// IMAP flags kept in the Maildir info suffix: a message file's name ends in ":2," and one letter
// per flag (D Draft, F Flagged, P Passed, R Answered, S Seen, T Deleted), written in that letter
// order. Flag names carry no backslash inside the system ("Seen"); IMAP shows them with one.
// Sets may hold client keywords, which are neither shown nor written. Stateless; thread-safe.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "base/result.h"
#include "maildir/maildir.h"

namespace vt::imap {

using FlagSet = std::set<std::string, std::less<>>;

// The flags of the name's info suffix; other characters after ":2," are passed over.
FlagSet GetMessageFlags(std::string_view name);
// The text inside FETCH's "FLAGS (...)": the union of both sets in the order Seen, Answered,
// Flagged, Deleted, Draft, Passed, each with its backslash; keywords are left out.
std::string BuildFlagList(const FlagSet& file_flags, const FlagSet* session_flags);
// The info suffix carrying the set's flags (":2,FS"); empty for a set without any.
std::string InfoSuffix(const FlagSet& flags);
// The name carrying exactly the set's flags: the base name, ":2," and the letters. A name
// without a suffix and a set without flags stays as it is.
std::string ApplyMaildirFlags(std::string_view name, const FlagSet& flags);

// Renames message files of one folder to names carrying new flags. An inbox message moves
// into cur/ (created when missing, once per renamer) from wherever it lies; a message of any
// other folder is renamed within its directory. A failed rename falls back to a copy and the
// removal of the source. A failed rename is logged; Sync makes the renames durable, once for
// all of them, and must come before the command is answered. Made for one STORE command; not
// shared.
class FlagRenamer {
 public:
  FlagRenamer(const maildir::Maildir& md, std::string_view domain, std::string_view local,
              std::string_view folder);
  // Renames `file` to `new_name` (the caller makes sure the names differ). The listing's place
  // of the file is tried first, then the other inbox directory, so a file that another session
  // moved is still found. Returns the place of the file under its new name.
  maildir::MessageFile Rename(const maildir::MessageFile& file, std::string_view new_name);
  // Syncs every directory a rename touched; the first failure, after trying them all.
  base::Status Sync();

 private:
  // Notes a directory to sync (the one holding `path`).
  void Touched(const std::string& path);

  const maildir::Maildir& md_;
  const std::string domain_, local_, folder_;
  const bool inbox_;
  bool cur_ready_ = false;         // cur/ exists (the inbox)
  std::set<std::string> touched_;  // directories to sync
};

// Copies a file to `target` (mode 0640) through a temporary name beside it: the copy reaches
// the name whole, synced with its directory, or not at all (an existing target is replaced).
base::Status CopyMaildirFile(const std::string& source, const std::string& target);

}  // namespace vt::imap
