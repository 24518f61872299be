/*
 * Translates between the letters at the end of a message file's name and sets of flag names, and
 * moves files to the names that result. Both directions go through one letter table, so what is
 * written reads back as the same set, minus keywords without a letter. A flag change first
 * computes the new name with ApplyMaildirFlags, then passes it to FlagRenamer::Rename, which
 * collects the directories it changed. Sync then flushes those directories together, so it has to
 * follow the last Rename.
 */
#include "imap/flags.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <vector>

#include "base/files.h"
#include "base/fs.h"
#include "base/log.h"
#include "maildir/uidlist.h"

namespace vt::imap {
namespace {

struct Flag {
  char letter;
  std::string_view name;
};
// In the order letters are written.
constexpr std::array<Flag, 6> kLetters = {{{'D', "Draft"},
                                           {'F', "Flagged"},
                                           {'P', "Passed"},
                                           {'R', "Answered"},
                                           {'S', "Seen"},
                                           {'T', "Deleted"}}};
// In the order FETCH lists them.
constexpr std::array<std::string_view, 6> kShown = {"Seen",    "Answered", "Flagged",
                                                    "Deleted", "Draft",    "Passed"};

// A name that fails folder validation counts as the inbox too, so its messages are looked for in
// new/ and cur/.
bool IsInbox(std::string_view folder) {
  return folder == maildir::kInbox || !maildir::ValidateFolderName(folder).has_value();
}

}  // namespace

FlagSet GetMessageFlags(std::string_view name) {
  FlagSet out;
  const size_t info = name.find(":2,");
  if (info == std::string_view::npos) return out;
  // Letters may come in any order or repeat, as the set absorbs both: "m1:2,SFS" gives Flagged and
  // Seen.
  for (const char c : name.substr(info + 3)) {
    for (const Flag& f : kLetters) {
      if (f.letter == c) out.emplace(f.name);
    }
  }
  return out;
}

// Walking the fixed table instead of the sets drops keywords and names a flag held by both sets
// once: Seen in the file with Seen, Deleted and a keyword in the session gives "\Seen \Deleted". A
// null session set leaves the file's flags alone.
std::string BuildFlagList(const FlagSet& file_flags, const FlagSet* session_flags) {
  std::string out;
  for (std::string_view name : kShown) {
    if (!file_flags.contains(name) &&
        (session_flags == nullptr || !session_flags->contains(name))) {
      continue;
    }
    if (!out.empty()) out += ' ';
    out += '\\';
    out += name;
  }
  return out;
}

namespace {

std::string Letters(const FlagSet& flags) {
  std::string letters;
  // The table sets the order, since the set sorts by name: Answered and Draft come out as "DR",
  // not "RD".
  for (const Flag& f : kLetters) {
    if (flags.contains(f.name)) letters += f.letter;
  }
  return letters;
}

}  // namespace

std::string InfoSuffix(const FlagSet& flags) {
  std::string letters = Letters(flags);
  return letters.empty() ? std::string() : ":2," + letters;
}

std::string ApplyMaildirFlags(std::string_view name, const FlagSet& flags) {
  const std::string_view base = maildir::MessageBaseName(name);
  const std::string letters = Letters(flags);
  // Only a name that never had a suffix is left bare. Clearing the flags of "m1:2,S" gives
  // "m1:2,".
  if (letters.empty() && base.size() == name.size()) return std::string(name);
  return std::string(base) + ":2," + letters;
}

base::Status CopyMaildirFile(const std::string& source, const std::string& target) {
  VT_ASSIGN_OR_RETURN(std::string data, base::ReadFile(source));
  const size_t slash = target.rfind('/');
  if (slash == std::string::npos) return base::InvalidArgument("copy target has no directory");
  const std::string dir = target.substr(0, slash);
  const std::string name = target.substr(slash + 1);
  VT_ASSIGN_OR_RETURN(base::TempFile file, base::TempFile::Create(dir, name, "copy", 0640));
  VT_TRY(file.Write(data));
  return file.Commit(name);
}

FlagRenamer::FlagRenamer(const maildir::Maildir& md, std::string_view domain,
                         std::string_view local, std::string_view folder)
    : md_(md), domain_(domain), local_(local), folder_(folder), inbox_(IsInbox(folder)) {}

maildir::MessageFile FlagRenamer::Rename(const maildir::MessageFile& file,
                                         std::string_view new_name) {
  maildir::MessageFile renamed{std::string(new_name), file.size, inbox_};
  std::vector<std::string> sources;
  base::Result<std::string> target = base::Internal("no target");
  if (inbox_) {
    auto cur = md_.CurPath(domain_, local_);
    auto fresh = md_.NewPath(domain_, local_);
    if (!cur || !fresh) {
      base::Logf("[imap] failed to create cur dir: {}", (!cur ? cur : fresh).error().message());
      return renamed;
    }
    // Set only after success, so a failed creation is tried again for the next message.
    if (!cur_ready_) {
      if (auto made = base::MakeDirs(*cur, 0750); !made) {
        base::Logf("[imap] failed to create cur dir: {}", made.error().message());
        return renamed;
      }
      cur_ready_ = true;
    }
    const std::string in_cur = *cur + "/" + file.name;
    const std::string in_new = *fresh + "/" + file.name;
    sources = file.in_cur ? std::vector{in_cur, in_new} : std::vector{in_new, in_cur};
    target = *cur + "/" + std::string(new_name);
  } else {
    auto source = md_.MessagePath(domain_, local_, folder_, file.name);
    if (!source) {
      base::Logf("[imap] failed to persist flags for {}: {}", file.name, source.error().message());
      return renamed;
    }
    sources.push_back(std::move(*source));
    target = md_.MessagePath(domain_, local_, folder_, new_name);
  }
  if (!target) {
    base::Logf("[imap] failed to persist flags for {}: {}", file.name, target.error().message());
    return renamed;
  }
  // If no candidate exists, this first one goes to the copy below, whose failed read is then
  // logged.
  const std::string* source = &sources.front();
  for (const std::string& candidate : sources) {
    if (base::Fs().RenameAt(AT_FDCWD, candidate.c_str(), AT_FDCWD, target->c_str(), 0) == 0) {
      // A move from new/ to cur/ changes two directories, and both need syncing; within one
      // directory the set keeps a single entry.
      Touched(*target);
      Touched(candidate);
      return renamed;
    }
    // ENOENT only means the file is not in this directory, so the next candidate gets its turn.
    if (errno != ENOENT) {
      source = &candidate;  // there, but not renamable: copy it, then remove it
      break;
    }
  }
  if (auto copied = CopyMaildirFile(*source, *target); !copied) {
    base::Logf("[imap] failed to persist flags for {}: {}", file.name, copied.error().message());
    return renamed;
  }
  // The original goes only once the copy is complete, so a failure here leaves two files rather
  // than none.
  if (base::Fs().UnlinkAt(AT_FDCWD, source->c_str(), 0) != 0) {
    base::Logf("[imap] flags of {} kept in a copy; removing the original failed: {}", file.name,
               base::OSError("remove", *source, errno).message());
  }
  // Only the source's directory is noted, as the copy has already synced the target's.
  Touched(*source);
  return renamed;
}

void FlagRenamer::Touched(const std::string& path) {
  touched_.insert(path.substr(0, path.rfind('/')));
}

base::Status FlagRenamer::Sync() {
  base::Status first = base::Ok();
  for (const std::string& dir : touched_) {
    if (auto st = base::SyncDir(dir); !st.has_value() && first.has_value()) first = st;
  }
  // Emptied after failures too, so a later Sync covers only renames made since.
  touched_.clear();
  return first;
}

}  // namespace vt::imap
