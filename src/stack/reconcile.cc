/*
 * Checks the entries a record calls alive against the host's answers, then derives the stack's
 * status from the entries that are left.
 */
#include "stack/reconcile.h"

#include <fmt/format.h>

#include "base/strings.h"

namespace vt::stack {

bool Reconcile(State& s, const PresenceProbe& probe) {
  if (s.status == "deploying") return false;
  std::string first_reason;
  for (auto& [name, e] : s.services) {
    if (e.status != "running" && e.status != "starting") continue;
    const bool container = !e.container_id.empty();
    // With neither id there is no workload to ask about, so the entry stands.
    if (!container && e.process_id.empty()) continue;
    const Presence p = probe(name, e);
    if (p == Presence::kRunning || p == Presence::kUnknown || p == Presence::kBetweenStarts) {
      continue;
    }
    if (container) {
      e.status = p == Presence::kGone ? "removed" : "stopped";
      e.error = std::string(p == Presence::kGone ? kContainerGone : kContainerStopped);
    } else {
      e.status = "stopped";
      e.error = std::string(kProcessGone);
    }
    if (first_reason.empty()) {
      first_reason = fmt::format("service {}: {}", base::Quote(name), e.error);
    }
  }
  // Doubles as the "changed" flag: every edited entry leaves a reason behind.
  if (first_reason.empty()) return false;
  if (s.status == "running") {
    bool any_running = false;
    // An entry still "starting" does not count, so alone it lets the stack become "stopped".
    for (const auto& [name, e] : s.services) any_running |= e.status == "running";
    s.status = any_running ? "failed" : "stopped";
    if (any_running) s.error = first_reason;
  }
  return true;
}

}  // namespace vt::stack
