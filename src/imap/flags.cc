#include "imap/flags.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "base/files.h"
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

bool IsInbox(std::string_view folder) {
  return folder == maildir::kInbox || !maildir::ValidateFolderName(folder).has_value();
}

}  // namespace

FlagSet GetMessageFlags(std::string_view name) {
  FlagSet out;
  const size_t info = name.find(":2,");
  if (info == std::string_view::npos) return out;
  for (const char c : name.substr(info + 3)) {
    for (const Flag& f : kLetters) {
      if (f.letter == c) out.emplace(f.name);
    }
  }
  return out;
}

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

std::string ApplyMaildirFlags(std::string_view name, const FlagSet& flags) {
  const std::string_view base = maildir::MessageBaseName(name);
  std::string letters;
  for (const Flag& f : kLetters) {
    if (flags.contains(f.name)) letters += f.letter;
  }
  if (letters.empty() && base.size() == name.size()) return std::string(name);
  return std::string(base) + ":2," + letters;
}

base::Status CopyMaildirFile(const std::string& source, const std::string& target) {
  auto data = base::ReadFile(source);
  if (!data) return data.error();
  const int fd =
      ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0640);
  if (fd < 0) return base::OSError("create", target, errno);
  std::string_view rest = *data;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      ::close(fd);
      ::unlink(target.c_str());
      return base::OSError("write", target, err);
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  ::close(fd);
  return base::Ok();
}

void RenameMessageWithFlags(const maildir::Maildir& md, std::string_view domain,
                            std::string_view local, std::string_view folder,
                            std::string_view old_name, std::string_view new_name) {
  auto source = md.MessagePath(domain, local, folder, old_name);
  base::Result<std::string> target = base::Internal("no target");
  if (IsInbox(folder)) {
    auto cur = md.CurPath(domain, local);
    if (!cur) {
      base::Logf("[imap] failed to create cur dir: {}", cur.error().message());
      return;
    }
    if (auto made = base::MakeDirs(*cur, 0750); !made) {
      base::Logf("[imap] failed to create cur dir: {}", made.error().message());
      return;
    }
    target = *cur + "/" + std::string(new_name);
  } else {
    target = md.MessagePath(domain, local, folder, new_name);
  }
  if (!source || !target) {
    base::Logf("[imap] failed to persist flags for {}: {}", old_name,
               (!source ? source.error() : target.error()).message());
    return;
  }
  if (::rename(source->c_str(), target->c_str()) == 0) return;
  if (auto copied = CopyMaildirFile(*source, *target); !copied) {
    base::Logf("[imap] failed to persist flags for {}: {}", old_name, copied.error().message());
    return;
  }
  ::unlink(source->c_str());
}

}  // namespace vt::imap
