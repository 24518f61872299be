// The one way the node starts a thread of its own: a thread that cannot be made (the process or
// the host is out of threads or memory) comes back as an error, is logged at a bounded rate and
// counted under dropped_errors_total{what}, instead of a std::system_error that nobody catches.
#pragma once

#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include "base/dropped.h"
#include "base/result.h"

namespace vt::base {

Error ThreadError(std::string_view what, const std::system_error& e);

// Starts `f` on a new std::jthread (which hands it a stop_token when it takes one).
template <typename F>
Result<std::jthread> StartThread(std::string_view what, F&& f) {
  try {
    return std::jthread(std::forward<F>(f));
  } catch (const std::system_error& e) {
    return ThreadError(what, e);
  }
}

// Starts `f` on a thread that nobody joins.
template <typename F>
Status StartDetached(std::string_view what, F&& f) {
  try {
    std::thread(std::forward<F>(f)).detach();
    return Ok();
  } catch (const std::system_error& e) {
    return ThreadError(what, e);
  }
}

}  // namespace vt::base
