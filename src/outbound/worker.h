// Worker: the one background task that empties the outbound queue. Every interval of the
// deliverer's clock it runs a pass: it takes up to `batch` due rows, attempts each in turn, and
// keeps taking due rows in the same pass while any remain, so the queue drains as fast as the
// network allows. Start runs the passes on their own thread; Stop cuts the attempt in progress
// short (the row goes back to the queue) and waits for the task to end (a second Stop returns at
// once). The queue and the deliverer must outlive the worker.
#pragma once

#include <stop_token>

#include "base/periodic.h"
#include "base/time.h"
#include "outbound/deliverer.h"
#include "outbound/queue.h"

namespace vt::outbound {

struct WorkerOptions {
  base::Duration interval = std::chrono::seconds(30);
  int batch = 25;
};

class Worker {
 public:
  Worker(Queue& queue, Deliverer& deliverer, WorkerOptions options = {});
  ~Worker() { Stop(); }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // The first pass runs one interval after Start.
  void Start();
  void Stop();

  // One pass, after the outcomes kept from earlier passes are written; returns the number of
  // rows attempted. Ends early when `stop` is requested, or
  // when a batch held no row that could be claimed (nothing left to make progress on).
  int RunPass(std::stop_token stop = {});

 private:
  Queue& queue_;
  Deliverer& deliverer_;
  const WorkerOptions options_;
  base::PeriodicTask passes_;
};

}  // namespace vt::outbound
