// LogRing: the in-memory ring of a supervised service's last 2000 log lines, numbered from 1 in
// the order written, with up to 100 live subscribers that each receive the lines written after
// they subscribed through a 64-line queue. A writer never waits for a subscriber: one whose
// queue is full is dropped and its queue closed. Thread-safe; shared by the supervisor, the
// output readers of a run, the health checks and the log readers (shared_ptr).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/mutex.h"

namespace vt::process {

class LogRing;

// One live reader of a ring. Its queue closes when the ring drops it as slow or when Cancel
// runs; the lines already queued can still be taken. The destructor cancels.
class LogSubscription {
 public:
  enum class Next { kLine, kTimeout, kClosed };

  ~LogSubscription();
  LogSubscription(const LogSubscription&) = delete;
  LogSubscription& operator=(const LogSubscription&) = delete;

  // The lines numbered above `since` that the ring held at the subscription, oldest first.
  std::vector<std::string>& backlog() { return backlog_; }

  // Takes the next queued line into *line (kLine), or waits up to `timeout` for one (kTimeout),
  // or reports that the queue is closed and empty (kClosed).
  Next Pop(std::string* line, std::chrono::milliseconds timeout);
  // Ends the subscription; later calls do nothing.
  void Cancel();

 private:
  friend class LogRing;
  LogSubscription() = default;

  std::weak_ptr<LogRing> ring_;
  std::vector<std::string> backlog_;
  base::Mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_ VT_GUARDED_BY(mu_);  // At most kQueueLines.
  bool closed_ VT_GUARDED_BY(mu_) = false;
  bool cancelled_ VT_GUARDED_BY(mu_) = false;
};

class LogRing : public std::enable_shared_from_this<LogRing> {
 public:
  static constexpr size_t kCapacity = 2000;
  static constexpr size_t kMaxSubscribers = 100;
  static constexpr size_t kQueueLines = 64;

  static std::shared_ptr<LogRing> New();

  void Write(std::string line);
  // Backlog of the lines numbered above `since` still stored, and a live queue of the lines
  // written from now on. With kMaxSubscribers live ones, an empty backlog and a closed queue.
  std::unique_ptr<LogSubscription> Subscribe(int64_t since);
  int64_t TotalWritten() const;

 private:
  friend class LogSubscription;
  LogRing();
  void Remove(LogSubscription* sub);

  mutable base::Mutex mu_;
  std::vector<std::string> lines_ VT_GUARDED_BY(mu_);  // kCapacity slots.
  size_t head_ VT_GUARDED_BY(mu_) = 0;                 // Slot written next.
  size_t count_ VT_GUARDED_BY(mu_) = 0;
  int64_t total_written_ VT_GUARDED_BY(mu_) = 0;
  std::vector<LogSubscription*> subscribers_ VT_GUARDED_BY(mu_);  // In subscription order.
};

// Reads `fd` (one output stream of a run) line by line until it ends and writes each line to
// the ring as "[<name>] <mark> <line>". A line of 1 MiB or more writes one
// "[<name>] <mark> log capture error: ..." line; the rest of the stream is then read and thrown
// away, so the writer never blocks on a full pipe. Returns at the end of the stream, or when
// `wake_fd` (an eventfd, -1 for none) becomes readable.
void CaptureLogs(LogRing& ring, const std::string& name, const std::string& mark, int fd,
                 int wake_fd);

}  // namespace vt::process
