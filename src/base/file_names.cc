/*
 * Makes and recognises temporary file names and removes old files that bear them. The three sweep
 * functions narrow down to one: SweepNodeTemporaries supplies the node's name test,
 * SweepTemporaries drops the directory argument, and SweepTemporariesByPlace opens the root and
 * runs a Sweep over it. The recognisers work from the end of a name, because the part taken from
 * the target can hold dots and dashes of its own.
 */
#include "base/file_names.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <random>
#include <vector>

namespace vt::base {
namespace {

constexpr size_t kSuffixDigits = 16;

bool IsHex(std::string_view s) {
  for (const char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

struct Sweep {
  // A reference to the caller's function, so a Sweep must not outlive the call that made it.
  const std::function<bool(std::string_view, std::string_view)>& is_temp;
  Time cutoff;
  std::stop_token stop;
  int removed = 0;

  // Walks the open directory `fd` (taken over and closed here), `rel` below the root.
  void Dir(int fd, int depth_left, const std::string& rel) {
    // On success the stream owns `fd`, and closedir closes it; only a failure leaves it to be
    // closed by hand.
    DIR* d = ::fdopendir(fd);
    if (d == nullptr) {
      ::close(fd);
      return;
    }
    std::vector<std::string> subdirs;
    while (const dirent* e = ::readdir(d)) {
      if (stop.stop_requested()) break;
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      // Most entries of a large tree are files of other names: those cost no stat.
      if (e->d_type != DT_DIR && e->d_type != DT_UNKNOWN && !is_temp(rel, name)) continue;
      struct stat st;
      // AT_SYMLINK_NOFOLLOW describes the link itself, which is neither a directory nor a regular
      // file and so is left alone.
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        if (depth_left > 0) subdirs.emplace_back(name);
        continue;
      }
      if (!S_ISREG(st.st_mode) || !is_temp(rel, name)) continue;
      if (!(Time::FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec) < cutoff)) continue;
      if (::unlinkat(::dirfd(d), e->d_name, 0) == 0) ++removed;
    }
    // Subdirectories wait until the listing is read; `d` stays open meanwhile because openat
    // resolves them against it, so one descriptor is held per level.
    for (const std::string& sub : subdirs) {
      if (stop.stop_requested()) break;
      const int child =
          ::openat(::dirfd(d), sub.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child >= 0) Dir(child, depth_left - 1, rel.empty() ? sub : rel + "/" + sub);
    }
    ::closedir(d);
  }
};

}  // namespace

bool HasControlChar(std::string_view s) {
  for (const char c : s) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and pass for a control
    // character.
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return true;
  }
  return false;
}

std::string RandomHexSuffix() {
  static constexpr char kHex[] = "0123456789abcdef";
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string out;
  uint64_t v = rng();
  // Each digit uses four bits, so 16 digits use up the 64-bit value exactly.
  for (size_t i = 0; i < kSuffixDigits; ++i, v >>= 4) out += kHex[v & 15];
  return out;
}

std::string TemporaryName(std::string_view name, std::string_view tag) {
  std::string out = ".";
  // A 255-byte name with the tag "extract" gives 1 + 200 + 1 + 7 + 1 + 16 = 226 bytes.
  out += name.substr(0, 200);
  out += '.';
  out += tag;
  out += '-';
  out += RandomHexSuffix();
  return out;
}

bool IsTemporaryName(std::string_view name, std::initializer_list<std::string_view> tags) {
  if (name.size() < 1 + kSuffixDigits || name.front() != '.') return false;
  if (!IsHex(name.substr(name.size() - kSuffixDigits))) return false;
  // The length check above keeps this subtraction from wrapping. For "..tmp-" and 16 digits the
  // head is ".tmp-", so the temporary name of an empty target still matches.
  const std::string_view head = name.substr(1, name.size() - 1 - kSuffixDigits);
  for (const std::string_view tag : tags) {
    const std::string end = "." + std::string(tag) + "-";
    if (head.size() >= end.size() && head.substr(head.size() - end.size()) == end) return true;
  }
  return false;
}

bool IsNodeTemporaryName(std::string_view name, TemporaryScope scope) {
  for (const std::string_view sidecar : {"-journal", "-wal", "-shm"}) {
    if (name.ends_with(sidecar)) {
      name.remove_suffix(sidecar.size());
      break;
    }
  }
  if (IsTemporaryName(name, {kAtomicWriteTag, kUploadTag, kExtractTag, kReplacedTag})) return true;
  if (scope != TemporaryScope::kNodeState) return false;
  // The earlier form: "." + a name of at least one byte + ".tmp" + at least one decimal digit.
  if (name.size() < 7 || name.front() != '.') return false;
  size_t digits = 0;
  while (digits < name.size() && name[name.size() - 1 - digits] >= '0' &&
         name[name.size() - 1 - digits] <= '9') {
    ++digits;
  }
  if (digits == 0) return false;
  const std::string_view head = name.substr(0, name.size() - digits);
  // For ".x.tmp12" the head is ".x.tmp", 6 bytes; "..tmp12" leaves 5 and fails, having no name
  // before ".tmp".
  return head.size() >= 6 && head.ends_with(".tmp");
}

int SweepNodeTemporaries(const std::string& root, TemporaryScope scope, Time cutoff,
                         std::stop_token stop, int max_depth) {
  return SweepTemporaries(
      root, [scope](std::string_view name) { return IsNodeTemporaryName(name, scope); }, cutoff,
      std::move(stop), max_depth);
}

int SweepTemporaries(const std::string& root, const std::function<bool(std::string_view)>& is_temp,
                     Time cutoff, std::stop_token stop, int max_depth) {
  return SweepTemporariesByPlace(
      root, [&is_temp](std::string_view, std::string_view name) { return is_temp(name); }, cutoff,
      std::move(stop), max_depth);
}

int SweepTemporariesByPlace(
    const std::string& root,
    const std::function<bool(std::string_view dir, std::string_view name)>& is_temp, Time cutoff,
    std::stop_token stop, int max_depth) {
  const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;
  Sweep sweep{is_temp, cutoff, std::move(stop)};
  sweep.Dir(fd, max_depth, "");
  return sweep.removed;
}

}  // namespace vt::base
