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
// The name carrying exactly the set's flags: the base name, ":2," and the letters. A name
// without a suffix and a set without flags stays as it is.
std::string ApplyMaildirFlags(std::string_view name, const FlagSet& flags);

// Renames a message of `folder` from `old_name` to `new_name` (the caller makes sure they
// differ). An inbox message moves into cur/ (created when missing) from wherever it lies. A
// failed rename falls back to a copy and the removal of the source. Failures are logged only.
void RenameMessageWithFlags(const maildir::Maildir& md, std::string_view domain,
                            std::string_view local, std::string_view folder,
                            std::string_view old_name, std::string_view new_name);

// Copies a file (the target created or truncated, mode 0640); a copy that fails part-way
// removes the target, so no truncated message is left.
base::Status CopyMaildirFile(const std::string& source, const std::string& target);

}  // namespace vt::imap
