#include "imap/flags.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <vector>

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
  const std::string* source = &sources.front();
  for (const std::string& candidate : sources) {
    if (::rename(candidate.c_str(), target->c_str()) == 0) return renamed;
    if (errno != ENOENT) {
      source = &candidate;  // there, but not renamable: copy it, then remove it
      break;
    }
  }
  if (auto copied = CopyMaildirFile(*source, *target); !copied) {
    base::Logf("[imap] failed to persist flags for {}: {}", file.name, copied.error().message());
    return renamed;
  }
  ::unlink(source->c_str());
  return renamed;
}

}  // namespace vt::imap
