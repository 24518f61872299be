/*
 * Carries a service's output to its readers: CaptureLogs cuts a stream into lines and passes them
 * to LogRing::Write, which copies each into the live subscribers' queues and then stores it.
 * Subscribe hands over stored lines as a backlog, and Pop takes the later ones from the queue.
 * Where both locks are held, the ring's is taken before the subscription's. The ring keeps bare
 * pointers to its subscribers, so a subscription's destructor runs Cancel to take its pointer out.
 */
#include "process/log_ring.h"

#include <errno.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "base/log.h"

namespace vt::process {
namespace {

constexpr size_t kMaxLine = 1 << 20;  // a line and its line feed must fit in 1 MiB
constexpr size_t kReadChunk = 64 * 1024;

}  // namespace

LogSubscription::~LogSubscription() { Cancel(); }

LogSubscription::Next LogSubscription::Pop(std::string* line, std::chrono::milliseconds timeout) {
  base::MutexLock lock(mu_);
  if (queue_.empty() && !closed_) {
    cv_.wait_for(lock.native(), timeout,
                 [this]() VT_REQUIRES(mu_) { return !queue_.empty() || closed_; });
  }
  if (!queue_.empty()) {
    *line = std::move(queue_.front());
    queue_.pop_front();
    return Next::kLine;
  }
  return closed_ ? Next::kClosed : Next::kTimeout;
}

void LogSubscription::Cancel() {
  {
    // Released before Remove takes the ring's lock: Write takes the two in the other order, so
    // holding this one across the call could deadlock.
    base::MutexLock lock(mu_);
    if (cancelled_) return;
    cancelled_ = true;
  }
  if (std::shared_ptr<LogRing> ring = ring_.lock()) ring->Remove(this);
  base::MutexLock lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

std::shared_ptr<LogRing> LogRing::New() { return std::shared_ptr<LogRing>(new LogRing()); }

LogRing::LogRing() : lines_(kCapacity) {}

void LogRing::Write(std::string line) {
  bool dropped = false;
  {
    base::MutexLock lock(mu_);
    // Each subscriber gets its copy before the ring keeps the line.
    auto keep = subscribers_.begin();
    // Subscribers that stay are moved down to `keep`, so one pass delivers the line and drops
    // closed or full queues without changing the order.
    for (LogSubscription* sub : subscribers_) {
      base::MutexLock sub_lock(sub->mu_);
      if (sub->closed_) continue;
      if (sub->queue_.size() >= kQueueLines) {
        sub->closed_ = true;
        sub->cv_.notify_all();
        dropped = true;
        continue;
      }
      sub->queue_.push_back(line);
      sub->cv_.notify_one();
      *keep++ = sub;
    }
    subscribers_.erase(keep, subscribers_.end());
    // Once the ring is full, head_ is also the slot of the oldest line, which is overwritten here.
    lines_[head_] = std::move(line);
    head_ = (head_ + 1) % kCapacity;
    count_ = std::min(count_ + 1, kCapacity);
    ++total_written_;
  }
  // Logged after the ring's lock is released, so a slow log sink does not hold up other users of
  // the ring.
  if (dropped) base::LogLine("[process] dropping slow subscriber to service logs");
}

std::unique_ptr<LogSubscription> LogRing::Subscribe(int64_t since) {
  std::unique_ptr<LogSubscription> sub(new LogSubscription());
  sub->ring_ = weak_from_this();
  base::MutexLock lock(mu_);
  if (subscribers_.size() >= kMaxSubscribers) {
    base::MutexLock sub_lock(sub->mu_);
    sub->closed_ = true;
    // Makes Cancel return at once, as this subscription was never registered.
    sub->cancelled_ = true;
    return sub;
  }
  // With 2500 written, a `since` of 2490 asks for 10 lines, -5 for 2505, cut to 2000, and 9999 for
  // a negative number, raised to 0.
  const int64_t wanted = std::clamp<int64_t>(total_written_ - since, 0, kCapacity);
  const size_t n = std::min(static_cast<size_t>(wanted), count_);
  sub->backlog_.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    sub->backlog_.push_back(lines_[(head_ + kCapacity - n + i) % kCapacity]);
  }
  subscribers_.push_back(sub.get());
  return sub;
}

int64_t LogRing::TotalWritten() const {
  base::MutexLock lock(mu_);
  return total_written_;
}

void LogRing::Remove(LogSubscription* sub) {
  base::MutexLock lock(mu_);
  subscribers_.erase(std::remove(subscribers_.begin(), subscribers_.end(), sub),
                     subscribers_.end());
}

void CaptureLogs(LogRing& ring, const std::string& name, const std::string& mark, int fd,
                 int wake_fd) {
  const std::string prefix = "[" + name + "] " + mark + " ";
  std::string pending;
  std::string chunk(kReadChunk, '\0');
  bool discarding = false;  // after a capture error: read on, keep nothing
  auto emit = [&](std::string_view text) {
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    std::string line;
    line.reserve(prefix.size() + text.size());
    line.append(prefix).append(text);
    ring.Write(std::move(line));
  };
  while (true) {
    pollfd fds[2] = {{.fd = fd, .events = POLLIN, .revents = 0},
                     {.fd = wake_fd, .events = POLLIN, .revents = 0}};
    if (poll(fds, wake_fd >= 0 ? 2 : 1, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Looked at before the read, so a wake ends the capture even while output keeps coming.
    if (wake_fd >= 0 && (fds[1].revents & POLLIN) != 0) break;
    const ssize_t n = read(fd, chunk.data(), chunk.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) {
      if (!discarding) {
        ring.Write(prefix + "log capture error: read: " + strerror(errno));
      }
      return;
    }
    if (n == 0) break;
    if (discarding) continue;
    std::string_view data(chunk.data(), static_cast<size_t>(n));
    while (!data.empty()) {
      const size_t nl = data.find('\n');
      if (nl == std::string_view::npos) {
        pending.append(data);
        break;
      }
      if (pending.empty()) {
        emit(data.substr(0, nl));
      } else {
        pending.append(data.substr(0, nl));
        // 1048575 bytes and the line feed just fit. Leaving the loop keeps `pending` at its full
        // length, so the check below reports it.
        if (pending.size() + 1 > kMaxLine) break;
        emit(pending);
        pending.clear();
      }
      data.remove_prefix(nl + 1);
    }
    if (pending.size() >= kMaxLine) {
      ring.Write(prefix + "log capture error: line longer than 1048576 bytes");
      pending.clear();
      pending.shrink_to_fit();
      discarding = true;
    }
  }
  if (!discarding && !pending.empty()) emit(pending);
}

}  // namespace vt::process
