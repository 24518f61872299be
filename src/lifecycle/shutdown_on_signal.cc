// ShutdownOnSignal, declared in lifecycle/shutdown_on_signal.h.

#include "lifecycle/shutdown_on_signal.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>

#include "base/log.h"
#include "base/thread.h"

namespace vt::lifecycle {
namespace {

// The write end of the signal pipe; the handler only writes one byte to it. A pipe holds every
// signal that arrives, but the shutdown thread reads only the first: later signals change
// nothing.
std::atomic<int> g_signal_fd{-1};

void OnShutdownSignal(int) {
  const int saved = errno;
  const int fd = g_signal_fd.load();
  if (fd >= 0) {
    const char b = 1;
    (void)!write(fd, &b, 1);
  }
  errno = saved;
}

// The read end of the pipe that receives SIGINT and SIGTERM. Made once per process and never
// closed, and the handler stays installed, so a signal during or after the shutdown can neither
// end the process by default action nor meet a pipe without a reader. Each call drops what
// earlier signals left in it.
int ShutdownSignalFd() {
  static const int read_fd = [] {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
      base::Fatal(fmt::format("signal pipe: {}", std::strerror(errno)));
    }
    g_signal_fd.store(fds[1]);
    struct sigaction sa {};
    sa.sa_handler = OnShutdownSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    return fds[0];
  }();
  char buf[64];
  while (read(read_fd, buf, sizeof buf) > 0) {
  }
  return read_fd;
}

// Waits until the pipe holds a signal (true) or `stop` is requested (false), asleep in poll(2).
bool WaitForSignal(int fd, const std::stop_token& stop) {
  const int wake = eventfd(0, EFD_CLOEXEC);
  if (wake < 0) base::Fatal(fmt::format("shutdown eventfd: {}", std::strerror(errno)));
  bool signalled = false;
  {
    // The stop request sets the flag before it runs this callback on its own thread, so the
    // loop may end while the callback still writes. The callback's end (its destructor waits
    // for a running callback) therefore comes before the descriptor closes: a write after the
    // close could reach another file that took the descriptor's number.
    std::stop_callback on_stop(stop, [wake] {
      const uint64_t one = 1;
      (void)!write(wake, &one, sizeof one);
    });
    while (!stop.stop_requested()) {
      struct pollfd p[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
      const int n = poll(p, 2, -1);
      if (n > 0 && (p[0].revents & POLLIN) != 0) {
        signalled = true;
        break;
      }
      if (n < 0 && errno != EINTR)
        base::Fatal(fmt::format("shutdown poll: {}", std::strerror(errno)));
    }
  }
  close(wake);
  return signalled;
}

}  // namespace

ShutdownOnSignal::ShutdownOnSignal(Shutdown shutdown) : shutdown_(std::move(shutdown)) {}

base::Result<std::unique_ptr<ShutdownOnSignal>> ShutdownOnSignal::Watch(Shutdown shutdown) {
  const int signal_fd = ShutdownSignalFd();
  std::unique_ptr<ShutdownOnSignal> s(new ShutdownOnSignal(std::move(shutdown)));
  auto thread = base::StartThread(
      "shutdown thread",
      [self = s.get(), signal_fd](std::stop_token stop) { self->Run(stop, signal_fd); });
  if (!thread) return thread.error();
  s->thread_ = std::move(thread).value();
  return s;
}

ShutdownOnSignal::~ShutdownOnSignal() {
  thread_.request_stop();  // a shutdown that has begun goes on to its end
  if (thread_.joinable()) thread_.join();
}

void ShutdownOnSignal::Run(const std::stop_token& stop, int signal_fd) {
  if (!WaitForSignal(signal_fd, stop)) return;
  bool started = false;
  {
    base::MutexLock lock(mu_);
    begun_ = true;
    start_ended_.wait(lock.native(), [this]() VT_REQUIRES(mu_) { return !starting_; });
    started = started_;
  }
  shutdown_(started);
}

bool ShutdownOnSignal::Start(const std::function<void()>& start_up) {
  {
    base::MutexLock lock(mu_);
    if (begun_) return false;
    starting_ = true;
  }
  start_up();
  base::MutexLock lock(mu_);
  starting_ = false;
  started_ = true;
  start_ended_.notify_all();
  return true;
}

bool ShutdownOnSignal::Begun() {
  base::MutexLock lock(mu_);
  return begun_;
}

}  // namespace vt::lifecycle
