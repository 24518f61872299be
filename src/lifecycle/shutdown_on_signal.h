// The orderly shutdown of a serving process on its first SIGINT or SIGTERM, on a thread of its
// own. The serving thread runs its start-up through Start: a signal that arrives meanwhile
// begins the shutdown only once the start-up has returned, so no stop step overlaps a start
// step; a signal before it skips the start-up. Later signals change nothing (the handlers stay
// installed, so neither ends the process by default action). Thread-safe.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <stop_token>
#include <thread>

#include "base/mutex.h"
#include "base/result.h"

namespace vt::lifecycle {

class ShutdownOnSignal {
 public:
  // Runs on the shutdown thread after the first signal; `started` says whether Start ran its
  // start-up (which has then returned).
  using Shutdown = std::function<void(bool started)>;

  // Installs the signal handlers (once per process), drops the signals that reached the process
  // before, and starts the thread that waits for the next one. Errors: the thread cannot be made.
  static base::Result<std::unique_ptr<ShutdownOnSignal>> Watch(Shutdown shutdown);

  // Stops waiting when no signal came; returns once a shutdown that a signal began has ended.
  ~ShutdownOnSignal();
  ShutdownOnSignal(const ShutdownOnSignal&) = delete;
  ShutdownOnSignal& operator=(const ShutdownOnSignal&) = delete;

  // Runs `start_up` unless a signal has begun the shutdown, and returns whether it ran.
  bool Start(const std::function<void()>& start_up);

  // Whether a signal has begun the shutdown.
  bool Begun();

 private:
  explicit ShutdownOnSignal(Shutdown shutdown);
  void Run(const std::stop_token& stop, int signal_fd);

  Shutdown shutdown_;
  base::Mutex mu_;
  bool begun_ VT_GUARDED_BY(mu_) = false;
  bool starting_ VT_GUARDED_BY(mu_) = false;
  bool started_ VT_GUARDED_BY(mu_) = false;
  std::condition_variable start_ended_;
  std::jthread thread_;  // last: joined before the members above go
};

}  // namespace vt::lifecycle
