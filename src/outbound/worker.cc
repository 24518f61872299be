#include "outbound/worker.h"

#include "base/log.h"

namespace vt::outbound {

Worker::Worker(Queue& queue, Deliverer& deliverer, WorkerOptions options)
    : queue_(queue),
      deliverer_(deliverer),
      options_(options),
      passes_("[outbound] worker", deliverer.clock(), options.interval,
              base::PeriodicTask::FirstRun::kAfterInterval,
              [this](std::stop_token stop) { RunPass(stop); }) {}

void Worker::Start() {
  if (passes_.running()) return;
  base::Logf("[outbound] worker started, interval={} batch={}",
             base::FormatDuration(options_.interval), options_.batch);
  passes_.Start();
}

void Worker::Stop() {
  if (passes_.running()) {
    passes_.RequestStop();
    // A host that stalls must not hold the shutdown: the attempt in progress ends now.
    deliverer_.Abort();
  }
  passes_.Stop();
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
