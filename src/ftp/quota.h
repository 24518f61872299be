// The disk bound of an FTP account's uploads. The bytes under the account's root are measured
// once when an upload begins; from then on every block is charged before it reaches the disk,
// together with what the account's other uploads write meanwhile (each account has one counter
// of uploaded bytes, shared by its sessions, that grows as they write and shrinks by what an
// upload abandoned leaves no more on disk), so that neither one upload nor several side by side
// take the account past its bound. The bound is the smaller of the FTP
// account's quota and its panel user's disk limit (each in MiB, 0 for none).
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/mutex.h"

namespace vt::ftp {

inline constexpr int64_t kMiB = 1048576;

// Which bound applies, and how a refusal names it.
struct DiskBound {
  int64_t bytes = 0;  // 0: no bound
  // The reply text: "Disk quota exceeded", or the user's limit with its size.
  std::string text;
};

// The bound of an FTP account's quota `ftp_mb` and its user's limit `user_mb`; on a tie the FTP
// quota names it.
DiskBound BoundOf(int64_t ftp_mb, int64_t user_mb);

// The counters of uploaded bytes, one per account. Thread-safe.
class UploadCounters {
 public:
  std::shared_ptr<std::atomic<int64_t>> For(std::string_view account);

 private:
  base::Mutex mu_;
  std::map<std::string, std::shared_ptr<std::atomic<int64_t>>, std::less<>> counters_
      VT_GUARDED_BY(mu_);
};

// One upload's charge against `bound`: the account's counter as it was when the upload began,
// and the bytes under the root measured after that (less what the upload replaces). Reading the
// counter first errs on the safe side: what the account's other uploads write while the root is
// measured may be counted twice, never not at all.
class UploadCharge {
 public:
  UploadCharge(std::shared_ptr<std::atomic<int64_t>> counter, int64_t bound);
  void SetUsed(int64_t used) { used_ = used; }
  // Charges `n` more bytes; false (nothing charged) when they would take the account past its
  // bound.
  bool Take(int64_t n);
  // The upload left nothing of what it charged on disk: its bytes count no more.
  void GiveBack();

 private:
  std::shared_ptr<std::atomic<int64_t>> counter_;
  int64_t bound_;
  int64_t used_ = 0;
  int64_t start_;
  int64_t taken_ = 0;
};

}  // namespace vt::ftp
