// Maildir message names and folder names as they arrive from clients and from the directory:
// the name rules, the base name, and the flags of the info suffix. Applying a flag set to a
// name must give a name that carries exactly those flags and keeps its base name.
#include "imap/flags.h"
#include "maildir/maildir.h"
#include "maildir/uidlist.h"
#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vt;
  const std::string_view text = fuzz::Text(data, size);
  (void)maildir::IsSystemFolder(text);
  (void)maildir::ValidateFolderName(text);
  (void)maildir::ValidateMailboxPart(text);
  (void)maildir::IsValidLocalPart(text);
  const std::string_view base = maildir::MessageBaseName(text);
  if (text.substr(0, base.size()) != base) fuzz::Fail("base name is no prefix", text);
  const imap::FlagSet flags = imap::GetMessageFlags(text);
  (void)imap::BuildFlagList(flags, &flags);
  static const imap::FlagSet kSets[] = {
      {}, {"Seen"}, {"Seen", "Deleted", "Flagged"}, {"Draft", "Answered"}};
  for (const auto& set : kSets) {
    const std::string renamed = imap::ApplyMaildirFlags(text, set);
    if (maildir::MessageBaseName(renamed) != base) fuzz::Fail("flags change the base name", text);
    if (imap::GetMessageFlags(renamed) != set) fuzz::Fail("flags do not read back", renamed);
  }
  return 0;
}
