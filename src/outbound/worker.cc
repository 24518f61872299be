#include "outbound/worker.h"

#include "base/log.h"

namespace vt::outbound {

void Worker::Start() {
  base::Logf("[outbound] worker started, interval={} batch={}",
             base::FormatDuration(options_.interval), options_.batch);
  thread_ = std::jthread([this](std::stop_token stop) { Loop(stop); });
}

void Worker::Stop() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  wake_.notify_all();
  // A host that stalls must not hold the shutdown: the attempt in progress ends now.
  deliverer_.Abort();
  thread_.join();
}

void Worker::Loop(std::stop_token stop) {
  while (!stop.stop_requested()) {
    {
      std::unique_lock<std::mutex> lock(mu_);
      wake_.wait_for(lock, stop, options_.interval, [] { return false; });
    }
    if (stop.stop_requested()) break;
    RunPass(stop);
  }
}

int Worker::RunPass(std::stop_token stop) {
  int attempted = 0;
  (void)deliverer_.RetryPendingMarks();  // the ids left are logged by the deliverer
  for (;;) {
    auto rows = queue_.FetchDue(options_.batch);
    if (!rows) {
      base::Logf("[outbound] fetch due error: {}", rows.error().message());
      return attempted;
    }
    if (rows->empty()) return attempted;
    base::Logf("[outbound] picked {} due message(s)", rows->size());
    int progressed = 0;
    for (const auto& row : *rows) {
      if (stop.stop_requested()) return attempted;
      // A row that could not be claimed stays due; counting claims keeps a failing claim from
      // spinning the pass.
      if (deliverer_.DeliverRow(row)) ++progressed;
      ++attempted;
    }
    if (progressed == 0 || static_cast<int>(rows->size()) < options_.batch) return attempted;
  }
}

}  // namespace vt::outbound
