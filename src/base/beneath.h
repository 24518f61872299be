// Opening beneath a root: openat2(2) relative to an open directory with RESOLVE_BENEATH and
// RESOLVE_NO_MAGICLINKS, so no "..", absolute symbolic link or /proc link met while the kernel
// resolves a path can lead outside that directory, whatever changed since the path was checked.
// This is the one way the file manager and the FTP server reach files under their roots. Fd owns
// one descriptor and closes it when it goes. Stateless functions, safe from any thread.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "base/result.h"

namespace vt::base {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { Reset(); }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      Reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int Release() { return std::exchange(fd_, -1); }
  void Reset();

 private:
  int fd_ = -1;
};

// openat2 of `rel` beneath the open directory `dir` with `flags` (O_CLOEXEC is added) and, when
// they create, `mode`. Gives the descriptor, or -1 with errno set (EXDEV when the path would
// leave `dir`, ELOOP for a /proc link); an interrupted call is retried, and so is one the kernel
// answers EAGAIN because a rename raced the walk, up to kBeneathRetries times.
inline constexpr int kBeneathRetries = 64;
int OpenBeneath(int dir, const std::string& rel, int flags, mode_t mode = 0);

// The same as an owned descriptor; errors are OSError("open", `shown`, errno).
Result<Fd> OpenBeneathFd(int dir, const std::string& rel, int flags, mode_t mode,
                         const std::string& shown);

// The entry names of the open directory `dir` ("." and ".." left out), sorted by byte order;
// `dir` stays open (it may be an O_PATH descriptor). `shown` names the directory in errors.
Result<std::vector<std::string>> ReadNames(int dir, const std::string& shown);

}  // namespace vt::base
