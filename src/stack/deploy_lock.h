// DeployLock is a stack's deploy lock: held by whatever deploys, stops, rolls back or deletes the
// stack, so that two of them never act on its workloads and its record at once. It is a plain
// mutex that also knows which thread holds it, so that the code that acts on a stack can check
// that its caller took the lock. Meets the standard Lockable requirements.
#pragma once

#include <atomic>
#include <mutex>
#include <thread>

namespace vt::stack {

class DeployLock {
 public:
  void lock() {
    mu_.lock();
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  }
  bool try_lock() {
    if (!mu_.try_lock()) return false;
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    return true;
  }
  void unlock() {
    owner_.store(std::thread::id(), std::memory_order_relaxed);
    mu_.unlock();
  }
  // True when the calling thread holds the lock. Only the holder ever stores its own id, so a
  // thread sees its own id here exactly while it holds the lock.
  bool HeldByThisThread() const {
    return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id();
  }

 private:
  std::mutex mu_;
  std::atomic<std::thread::id> owner_{};
};

}  // namespace vt::stack
