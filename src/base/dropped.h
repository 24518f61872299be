// Errors that nobody can be handed any more: a background write whose request was answered, a
// record written after a run ended, a close at shutdown. DropError logs each kind at most once a
// minute (with how many it held back) and counts every one under its `what`, which /metrics
// exports as dropped_errors_total{what}. Thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace vt::base {

// `what` names the state that was lost ("cron run record", "lockout row"); a fixed text, since it
// becomes a metric label.
void DropError(std::string_view what, const Error& err);

template <typename T>
void DropError(std::string_view what, const Result<T>& result) {
  if (!result) DropError(what, result.error());
}

// Every `what` seen so far with its count, in ascending order of `what`.
std::vector<std::pair<std::string, uint64_t>> DroppedErrorCounts();

}  // namespace vt::base
