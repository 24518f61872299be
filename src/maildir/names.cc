// The names of the Maildir store: folder names, mailbox parts and local parts as the store
// takes them, and the fresh names of message files.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <iterator>
#include <string>

#include "base/strings.h"
#include "base/time.h"
#include "crypto/id.h"
#include "maildir/maildir.h"

namespace vt::maildir {
namespace {

constexpr std::string_view kSystemFolders[] = {"cur", "new", "tmp", "Sent", "Drafts", "Trash"};

std::string HostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "localhost";
  std::string host(buf);
  // A name part may hold neither the path separator nor the info-suffix separator.
  std::replace(host.begin(), host.end(), '/', '_');
  std::replace(host.begin(), host.end(), ':', '_');
  return host;
}

}  // namespace

bool IsSystemFolder(std::string_view name) {
  return std::find(std::begin(kSystemFolders), std::end(kSystemFolders), name) !=
         std::end(kSystemFolders);
}

base::Status ValidateFolderName(std::string_view name) {
  if (name.empty()) return base::InvalidArgument("folder name cannot be empty");
  if (name.find("..") != std::string_view::npos) {
    return base::InvalidArgument("folder name cannot contain '..'");
  }
  if (name[0] == '/' || name[0] == '\\') {
    return base::InvalidArgument("folder name cannot be absolute");
  }
  for (size_t i = 0; i < name.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if (std::isalnum(c) != 0 && c < 0x80) continue;
    if (c == ' ' || c == '-' || c == '_' || c == '.') continue;
    // Name the whole character: a UTF-8 sequence is its lead byte and the continuation bytes.
    size_t len = 1;
    if (c >= 0xC0) {
      while (i + len < name.size() && (static_cast<unsigned char>(name[i + len]) & 0xC0) == 0x80) {
        ++len;
      }
    }
    return base::InvalidArgument("folder name contains invalid character: " +
                                 std::string(name.substr(i, len)));
  }
  if (name.size() > 255) {
    return base::InvalidArgument("folder name too long (max 255 characters)");
  }
  return base::Ok();
}

base::Status ValidateClientFolder(std::string_view name) {
  if (name == kInbox) return base::Ok();
  VT_TRY(ValidateFolderName(name));
  if (name == "." || name == "cur" || name == "new" || name == "tmp") {
    return base::InvalidArgument("folder name is reserved: " + std::string(name));
  }
  return base::Ok();
}

base::Status ValidateMailboxPart(std::string_view part) {
  if (part.empty() || part == "." || part == ".." || part.find('/') != std::string_view::npos ||
      part.find('\0') != std::string_view::npos) {
    return base::InvalidArgument("invalid mailbox name");
  }
  return base::Ok();
}

bool IsValidLocalPart(std::string_view local) {
  if (local.empty() || local.size() > 64) return false;
  constexpr std::string_view kSpecials = "!#$%&'*+-=?^_`{|}~";
  bool after_dot = true;  // at the start, as after a dot, a dot is refused
  for (const char c : local) {
    if (c == '.') {
      if (after_dot) return false;
      after_dot = true;
      continue;
    }
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x80 || (std::isalnum(u) == 0 && kSpecials.find(c) == std::string_view::npos)) {
      return false;
    }
    after_dot = false;
  }
  return !after_dot;
}

std::string NewMessageName() {
  const int64_t nanos = base::Time::Now().UnixNano();
  std::string random_text;
  if (auto bytes = crypto::RandomBytes(8)) {
    random_text = base::HexEncode(*bytes);
  } else {
    random_text = fmt::format("{:016x}", static_cast<uint64_t>(nanos));
  }
  // The 16-digit text is written once more as hexadecimal, two digits per character.
  return fmt::format("{}.{}.{}", nanos, base::HexEncode(random_text), HostName());
}

}  // namespace vt::maildir
