// Fiber runs a function on a stack of its own that can be left in the middle and resumed later,
// perhaps on another thread (internal to the servers). Blocking-style code run on one (an HTTP
// handler reading a body still on its way, a mail or FTP session before its login) suspends
// where its read would wait for the peer, the worker thread goes back to the poller, and the code
// carries on where it was once the bytes have arrived. The stack is mapped from the system and
// given back when the fiber goes. One thread at a time may run it; code run on it must hold no
// lock across a read that may suspend.
#pragma once

#include <ucontext.h>

#include <cstddef>
#include <exception>
#include <functional>

namespace vt::net::internal {

class Fiber {
 public:
  // The stack holds `stack_bytes` (rounded up to pages; a guard page below it).
  Fiber(std::function<void()> body, size_t stack_bytes);
  // The body must have ended (done()).
  ~Fiber();
  Fiber(const Fiber&) = delete;
  Fiber& operator=(const Fiber&) = delete;

  // Runs the body until it suspends or ends, on the calling thread. An exception the body let
  // out is thrown again here once it has ended.
  void Resume();
  // From the body only: goes back to the thread's Resume, which returns.
  void Suspend();
  bool done() const { return done_; }

 private:
  static void Entry(unsigned hi, unsigned lo);
  // The bytes at the stack's bottom that no frame has reached (no page of them is resident).
  size_t UntouchedBytes() const;
  void SwitchIn();
  void SwitchOut(bool last);

  std::function<void()> body_;
  char* map_ = nullptr;  // the mapping: the guard page, then the stack
  size_t map_bytes_ = 0;
  char* stack_ = nullptr;
  size_t stack_bytes_ = 0;
  ucontext_t self_{};
  ucontext_t caller_{};
  bool done_ = false;
  std::exception_ptr error_;
  // The sanitizers' view of the switches: the stack of the thread that resumed, the state the
  // address sanitizer keeps per stack, the thread sanitizer's fibers.
  [[maybe_unused]] const void* caller_stack_ = nullptr;
  [[maybe_unused]] size_t caller_stack_bytes_ = 0;
  [[maybe_unused]] void* fake_stack_ = nullptr;
  [[maybe_unused]] void* tsan_self_ = nullptr;
  [[maybe_unused]] void* tsan_caller_ = nullptr;
};

}  // namespace vt::net::internal
