/*
 * Reads a connection's bytes, blocking the thread or, on a fiber, trying without waiting and
 * suspending between tries.
 */
#include "http/conn_input.h"

namespace vt::http::internal {
namespace {

using Clock = net::Conn::Clock;

}  // namespace

base::Result<size_t> ReadInput(net::Conn& conn, InputWait* wait, char* buf, size_t len) {
  if (wait == nullptr || wait->fiber == nullptr) return conn.Read(buf, len);
  for (;;) {
    if (wait->cancelled) {
      return base::Error(base::ErrorCode::kUnavailable, "read: the connection is closing",
                         base::ErrorReason::kClosed);
    }
    // Tried before the deadline check, so bytes already received are returned even after the
    // deadline.
    auto n = conn.ReadNow(buf, len);
    if (!n || *n != net::Conn::kWouldBlock) return n;
    const auto deadline = conn.read_deadline();
    if (deadline != net::Conn::kNoDeadline && Clock::now() >= deadline) {
      return base::Error(base::ErrorCode::kUnavailable, "read: i/o timeout",
                         base::ErrorReason::kTimeout);
    }
    // Without a deadline, a wake after the hour is no timeout: the loop tries again and suspends
    // anew.
    wait->until =
        deadline != net::Conn::kNoDeadline ? deadline : Clock::now() + std::chrono::hours(1);
    wait->fiber->Suspend();
  }
}

}  // namespace vt::http::internal
