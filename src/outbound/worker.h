// Worker: the one background task that empties the outbound queue. Every interval it runs a
// pass: it takes up to `batch` due rows, attempts each in turn, and keeps taking due rows in the
// same pass while any remain, so the queue drains as fast as the network allows. Start runs the
// loop on its own thread; Stop cuts the attempt in progress short (the row goes back to the
// queue) and waits for the loop to end (a second Stop returns at once). The queue and the deliverer
// must outlive the worker.
#pragma once

#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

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
  Worker(Queue& queue, Deliverer& deliverer, WorkerOptions options = {})
      : queue_(queue), deliverer_(deliverer), options_(options) {}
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
  void Loop(std::stop_token stop);

  Queue& queue_;
  Deliverer& deliverer_;
  const WorkerOptions options_;
  std::mutex mu_;
  std::condition_variable_any wake_;
  std::jthread thread_;
};

}  // namespace vt::outbound
