// CallLog: the steps of a test's hooks in the order they ran, written from any thread, and a
// wait for a step with a deadline. Thread-safe.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace vt::testing {

class CallLog {
 public:
  void Add(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
    changed_.notify_all();
  }
  // Returns whether a step starting with `prefix` has run, waiting at most `limit` for one.
  bool WaitFor(const std::string& prefix, std::chrono::milliseconds limit) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] {
      return std::any_of(calls_.begin(), calls_.end(),
                         [&](const std::string& c) { return c.starts_with(prefix); });
    });
  }
  std::vector<std::string> Get() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> calls_;
};

}  // namespace vt::testing
