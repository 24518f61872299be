#include "net/fiber.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <new>
#include <utility>
#include <vector>

#include "base/sanitizers.h"
#if VT_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif
#if VT_TSAN
#include <sanitizer/tsan_interface.h>
#endif

namespace vt::net::internal {

Fiber::Fiber(std::function<void()> body, size_t stack_bytes) : body_(std::move(body)) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  stack_bytes_ = (stack_bytes + page - 1) / page * page;
  map_bytes_ = stack_bytes_ + page;
  void* p = ::mmap(nullptr, map_bytes_, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_STACK, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  map_ = static_cast<char*>(p);
  // A stack that overflows meets the guard page and ends the process, never the heap's memory.
  if (::mprotect(map_, page, PROT_NONE) != 0) {
    ::munmap(map_, map_bytes_);
    throw std::bad_alloc();
  }
  stack_ = map_ + page;
  if (::getcontext(&self_) != 0) {
    ::munmap(map_, map_bytes_);
    throw std::bad_alloc();
  }
  self_.uc_stack.ss_sp = stack_;
  self_.uc_stack.ss_size = stack_bytes_;
  self_.uc_link = nullptr;
  const auto bits = reinterpret_cast<uintptr_t>(this);
  ::makecontext(&self_, reinterpret_cast<void (*)()>(&Fiber::Entry), 2,
                static_cast<unsigned>(bits >> 32), static_cast<unsigned>(bits & 0xffffffffu));
#if VT_TSAN
  tsan_self_ = __tsan_create_fiber(0);
#endif
}

Fiber::~Fiber() {
#if VT_TSAN
  __tsan_destroy_fiber(tsan_self_);
#endif
#if VT_ASAN
  // A later mapping at these addresses must not find the frames' poisoning of this stack. Only
  // the pages the fiber touched can hold frames: clearing the shadow of the whole stack would
  // make the sanitizer's shadow of every untouched page resident.
  ASAN_UNPOISON_MEMORY_REGION(stack_ + UntouchedBytes(), stack_bytes_ - UntouchedBytes());
#endif
  ::munmap(map_, map_bytes_);
}

size_t Fiber::UntouchedBytes() const {
  // The stack grows down: the untouched part lies below the lowest resident page.
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  const size_t pages = stack_bytes_ / page;
  std::vector<unsigned char> resident(pages);
  if (::mincore(stack_, stack_bytes_, resident.data()) != 0) return 0;
  size_t i = 0;
  while (i < pages && (resident[i] & 1) == 0) ++i;
  return i * page;
}

void Fiber::Entry(unsigned hi, unsigned lo) {
  auto* self = reinterpret_cast<Fiber*>((static_cast<uintptr_t>(hi) << 32) | lo);
#if VT_ASAN
  __sanitizer_finish_switch_fiber(nullptr, &self->caller_stack_, &self->caller_stack_bytes_);
#endif
  try {
    self->body_();
  } catch (...) {
    self->error_ = std::current_exception();
  }
  self->body_ = nullptr;  // what the body holds goes while its stack still exists
  self->SwitchOut(/*last=*/true);
}

void Fiber::Resume() {
  if (done_) return;
#if VT_ASAN
  void* fake = nullptr;
  __sanitizer_start_switch_fiber(&fake, stack_, stack_bytes_);
#endif
#if VT_TSAN
  tsan_caller_ = __tsan_get_current_fiber();
  __tsan_switch_to_fiber(tsan_self_, 0);
#endif
  ::swapcontext(&caller_, &self_);
#if VT_ASAN
  __sanitizer_finish_switch_fiber(fake, nullptr, nullptr);
#endif
  if (done_ && error_) std::rethrow_exception(std::exchange(error_, nullptr));
}

void Fiber::Suspend() {
  SwitchOut(/*last=*/false);
  SwitchIn();
}

void Fiber::SwitchOut(bool last) {
  if (last) done_ = true;
#if VT_ASAN
  __sanitizer_start_switch_fiber(last ? nullptr : &fake_stack_, caller_stack_, caller_stack_bytes_);
#endif
#if VT_TSAN
  __tsan_switch_to_fiber(tsan_caller_, 0);
#endif
  ::swapcontext(&self_, &caller_);
}

void Fiber::SwitchIn() {
#if VT_ASAN
  __sanitizer_finish_switch_fiber(fake_stack_, &caller_stack_, &caller_stack_bytes_);
#endif
}

}  // namespace vt::net::internal
