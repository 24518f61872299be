// Members of stack::Deployer declared in stack/deployer.h: the manual rollback.
// Manual rollback: the record saved before the last deploy becomes the current one again. It
// works on the records only; a container that a later deploy replaced is gone for good.
#include <fmt/format.h>

#include <cstdio>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/time.h"
#include "stack/deployer.h"

namespace vt::stack {
namespace {

// Stops what the current record runs, static sites excepted (they keep serving); the last
// failure, if any.
base::Status StopCurrentServices(const State& s, DeployCallbacks& cb) {
  // A failure does not end the loop, so the remaining services still get their stop call. A later
  // failure replaces an earlier one: when two stops fail, only the second is returned.
  base::Status failure;
  for (const auto& [name, e] : s.services) {
    if (e.type == "docker" && !e.container_id.empty()) {
      if (auto st = cb.StopDocker(name, e.container_id); !st) {
        failure = base::Wrap(st.error(), fmt::format("stop docker {}", name));
      }
    } else if (IsProcessType(e.type) && !e.process_id.empty()) {
      if (auto st = cb.StopProcess(name, e.process_id); !st) {
        failure = base::Wrap(st.error(), fmt::format("stop process {}", name));
      }
    }
  }
  return failure;
}

// Flushed at once, since stdout may be buffered when it is not a terminal.
void Warn(std::string_view text) {
  std::fputs(fmt::format("WARNING: {}\n", text).c_str(), stdout);
  std::fflush(stdout);
}

}  // namespace

// An absent file gives an empty optional, not an error, so callers can tell "nothing saved" from a
// record that cannot be read or parsed.
base::Result<std::optional<State>> Deployer::LoadPreviousState() const {
  auto text = base::ReadFile(state_path_ + ".previous");
  if (!text) {
    if (text.error().Is(base::ErrorCode::kNotFound)) return std::optional<State>();
    return base::Wrap(text.error(), "read previous state");
  }
  auto s = ParseState(*text);
  if (!s) return base::Wrap(s.error(), "parse previous state");
  return std::optional<State>(std::move(*s));
}

// Tests existence only; Rollback still refuses a file that does not parse or a record with an
// empty name.
bool Deployer::HasRollbackAvailable() const { return base::FileExists(state_path_ + ".previous"); }

base::Status Deployer::Rollback(DeployCallbacks& cb) {
  CheckDeployLockHeld();
  std::optional<State> current;
  if (auto s = LoadState(); s) {
    // Without a current record there is nothing to stop, and the rollback goes on. Any other load
    // error ends it, as what runs would be unknown.
    current = std::move(*s);
  } else if (!s.error().Is(base::ErrorCode::kNotFound)) {
    return base::Wrap(s.error(), "load current state");
  }
  // Loaded before anything is stopped, so a missing or unreadable previous record leaves the
  // current services running.
  auto previous = LoadPreviousState();
  if (!previous) return base::Wrap(previous.error(), "load previous state");
  if (!*previous || (*previous)->name.empty()) {
    return base::FailedPrecondition("no previous state available for rollback");
  }
  if (current) {
    if (auto st = StopCurrentServices(*current, cb); !st) {
      Warn(fmt::format("Error stopping current services (continuing rollback): {}",
                       st.error().message()));
    }
  }
  State restored = **previous;
  // Since this is not "running", Reconcile can still correct the entries but leaves the stack's
  // status alone.
  restored.status = "rolled_back";
  restored.deployed_at = Now();
  if (auto st = SaveStateFile(state_path_, restored); !st) {
    return base::Wrap(base::Wrap(st.error(), "save restored state"), "restore previous state");
  }
  base::Json record = base::Json::object();
  // Holds the restored copy, with its new status and time, not the saved file as it was.
  record["previous_state"] = StateJSON(restored);
  record["rollback_at"] = Now();
  auto text = base::WriteJSONIndent(record, "  ");
  base::Status saved = text ? base::WriteFileAtomic(state_path_ + ".rollback", *text, 0640)
                            : base::Status(base::Wrap(text.error(), "marshal rollback record"));
  // The state file is already replaced here, so a failure only warns and the rollback still
  // succeeds.
  if (!saved) {
    const std::string msg =
        text ? "write rollback record: " + saved.error().message() : saved.error().message();
    Warn(fmt::format("Failed to save rollback record: {}", msg));
  }
  return base::Ok();
}

base::Result<base::Json> Deployer::GetPreviousStateInfo() const {
  VT_ASSIGN_OR_RETURN(std::optional<State> previous, LoadPreviousState());
  if (!previous) return base::NotFound("no previous state available");
  base::Json info = base::Json::object();
  info["name"] = previous->name;
  info["deployed_at"] = previous->deployed_at;
  info["status"] = previous->status;
  info["services"] = previous->services.size();
  return info;
}

}  // namespace vt::stack
