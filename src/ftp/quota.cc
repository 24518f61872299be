#include "ftp/quota.h"

#include <fmt/format.h>

namespace vt::ftp {

DiskBound BoundOf(int64_t ftp_mb, int64_t user_mb) {
  // Sizes beyond what a byte count can hold are no bound worth keeping.
  constexpr int64_t kMaxMB = INT64_MAX / kMiB;
  if (ftp_mb > 0 && (user_mb <= 0 || ftp_mb <= user_mb)) {
    if (ftp_mb > kMaxMB) return {};
    return {ftp_mb * kMiB, "Disk quota exceeded"};
  }
  if (user_mb > 0) {
    if (user_mb > kMaxMB) return {};
    return {user_mb * kMiB, fmt::format("Disk limit of this user reached ({} MB)", user_mb)};
  }
  return {};
}

std::shared_ptr<std::atomic<int64_t>> UploadCounters::For(std::string_view account) {
  base::MutexLock lock(mu_);
  auto it = counters_.find(account);
  if (it == counters_.end()) {
    it = counters_.emplace(std::string(account), std::make_shared<std::atomic<int64_t>>(0)).first;
  }
  return it->second;
}

UploadCharge::UploadCharge(std::shared_ptr<std::atomic<int64_t>> counter, int64_t bound)
    : counter_(std::move(counter)), bound_(bound), start_(counter_->load()) {}

bool UploadCharge::Take(int64_t n) {
  int64_t now = counter_->load();
  // What the account's uploads added since this one began, this one's included.
  while (used_ + (now - start_) + n <= bound_) {
    if (counter_->compare_exchange_weak(now, now + n)) {
      taken_ += n;
      return true;
    }
  }
  return false;
}

void UploadCharge::GiveBack() {
  counter_->fetch_sub(taken_);
  taken_ = 0;
}

}  // namespace vt::ftp
