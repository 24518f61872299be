// Mutexes and locks that clang's thread-safety analysis (-Wthread-safety) can check: a member
// declared VT_GUARDED_BY(mu_) may be touched only with mu_ held, and a function declared
// VT_REQUIRES(mu_) only called with it. libstdc++'s std::mutex carries no annotations, hence these
// thin wrappers; under GCC the macros are empty and the types are a std::mutex and its locks.
// Condition variables wait on the std::unique_lock a lock exposes through native(); a predicate
// that reads guarded members is a lambda declared VT_REQUIRES(mu_), since the wait runs it with
// the mutex held. Thread safety: that of the std types beneath.
#pragma once

#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define VT_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VT_THREAD_ANNOTATION(x)
#endif

#define VT_CAPABILITY(x) VT_THREAD_ANNOTATION(capability(x))
#define VT_SCOPED_CAPABILITY VT_THREAD_ANNOTATION(scoped_lockable)
#define VT_GUARDED_BY(x) VT_THREAD_ANNOTATION(guarded_by(x))
#define VT_PT_GUARDED_BY(x) VT_THREAD_ANNOTATION(pt_guarded_by(x))
#define VT_ACQUIRED_BEFORE(...) VT_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define VT_ACQUIRED_AFTER(...) VT_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define VT_REQUIRES(...) VT_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define VT_REQUIRES_SHARED(...) VT_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define VT_ACQUIRE(...) VT_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define VT_ACQUIRE_SHARED(...) VT_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define VT_RELEASE(...) VT_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define VT_RELEASE_SHARED(...) VT_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define VT_RELEASE_GENERIC(...) VT_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define VT_TRY_ACQUIRE(...) VT_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define VT_EXCLUDES(...) VT_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define VT_ASSERT_CAPABILITY(x) VT_THREAD_ANNOTATION(assert_capability(x))
#define VT_RETURN_CAPABILITY(x) VT_THREAD_ANNOTATION(lock_returned(x))
#define VT_NO_THREAD_SAFETY_ANALYSIS VT_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace vt::base {

// A std::mutex the analysis knows as a capability.
class VT_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // Tells the analysis the mutex is held where it cannot see that (code run under a lock taken
  // by its caller through an unannotated path). Checks nothing at run time.
  void AssertHeld() const VT_ASSERT_CAPABILITY(this) {}

  // The std::mutex beneath, for the locks below.
  std::mutex& native() VT_RETURN_CAPABILITY(this) { return mu_; }

 private:
  std::mutex mu_;
};

// Holds a Mutex for its scope, like std::unique_lock: it may be given up early and taken back.
class VT_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) VT_ACQUIRE(mu) : lock_(mu.native()) {}
  ~MutexLock() VT_RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() VT_RELEASE() { lock_.unlock(); }
  void Lock() VT_ACQUIRE() { lock_.lock(); }

  // The std::unique_lock beneath, for condition-variable waits. A wait gives the mutex up and
  // takes it back before it returns, so to the analysis the mutex stays held across it.
  std::unique_lock<std::mutex>& native() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

// A std::shared_mutex the analysis knows as a capability: exclusive for writers, shared for
// readers.
class VT_CAPABILITY("mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  std::shared_mutex& native() VT_RETURN_CAPABILITY(this) { return mu_; }

 private:
  std::shared_mutex mu_;
};

// Holds a SharedMutex exclusively for its scope.
class VT_SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) VT_ACQUIRE(mu) : lock_(mu.native()) {}
  ~WriterLock() VT_RELEASE() {}
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  std::unique_lock<std::shared_mutex> lock_;
};

// Holds a SharedMutex shared for its scope.
class VT_SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) VT_ACQUIRE_SHARED(mu) : lock_(mu.native()) {}
  ~ReaderLock() VT_RELEASE() {}
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  std::shared_lock<std::shared_mutex> lock_;
};

}  // namespace vt::base
