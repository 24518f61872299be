#include "stack/keeper.h"

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/json.h"
#include "base/log.h"
#include "base/thread.h"
#include "docker/client.h"
#include "stack/engine_stops.h"
#include "stack/manager.h"
#include "stack/owned_names.h"
#include "stack/state.h"

namespace vt::stack {
namespace {

constexpr auto kDockerCallTimeout = std::chrono::seconds(15);
// The backoff between starts of one container, as the engine's restart policy has it: the
// first start soon, doubling while the container keeps exiting within kSteadyRun of a start.
constexpr base::Duration kFirstDelay = std::chrono::milliseconds(100);
constexpr base::Duration kMaxDelay = std::chrono::minutes(1);
constexpr base::Duration kSteadyRun = std::chrono::seconds(10);
// How long a kill event marks its container's next exit as asked for.
constexpr base::Duration kKillMarkTTL = std::chrono::minutes(1);
// Waits between attempts to reach an engine that does not answer.
constexpr base::Duration kReconnectMin = std::chrono::seconds(1);
constexpr base::Duration kReconnectMax = std::chrono::seconds(5);
// How often the records are swept besides each connection to the engine.
constexpr base::Duration kSweepInterval = std::chrono::seconds(30);
// An event line longer than this is no event of the engine's; it is dropped.
constexpr size_t kMaxEventLine = 1 << 20;

struct Located {
  std::string stack;
  std::string service;
};

// The stack and service whose record names container `id`, searched over every stack
// directory.
std::optional<Located> Locate(const Manager& manager, const std::string& id) {
  std::error_code ec;
  std::filesystem::directory_iterator it(manager.stack_dir(), ec);
  if (ec) return std::nullopt;
  for (std::filesystem::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return std::nullopt;
    auto s = LoadStateFile((it->path() / std::string(kStateFile)).string());
    if (!s) continue;
    for (const auto& [name, e] : s->services) {
      if (e.container_id == id) return Located{it->path().filename().string(), name};
    }
  }
  return std::nullopt;
}

// A record whose "running" entries the keeper keeps running: a running stack, and one marked
// "failed" because one of its services stopped or could not be started again (the others
// still run).
bool KeepsRunning(const State& s) { return s.status == "running" || s.status == "failed"; }

std::string Text(const base::Json& obj, const char* name) {
  auto it = obj.find(name);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

ContainerKeeper::ContainerKeeper(Manager& manager, docker::Client& docker, const base::Clock& clock)
    : manager_(manager), docker_(docker), clock_(clock) {}

ContainerKeeper::~ContainerKeeper() { Stop(); }

void ContainerKeeper::Start() {
  if (watcher_.joinable()) return;
  // Both or neither (a failed start is logged and counted; the next Start tries again): a
  // worker without the watcher would wait for events that never come.
  auto worker = base::StartThread("stack keeper", [this](std::stop_token stop) { Work(stop); });
  if (!worker) return;
  auto watcher =
      base::StartThread("stack keeper watcher", [this](std::stop_token stop) { Watch(stop); });
  if (!watcher) return;  // the worker is stopped and joined as it goes
  worker_ = std::move(*worker);
  watcher_ = std::move(*watcher);
}

void ContainerKeeper::Stop() {
  watcher_.request_stop();
  worker_.request_stop();
  cv_.notify_all();
  if (watcher_.joinable()) watcher_.join();
  if (worker_.joinable()) worker_.join();
}

void ContainerKeeper::Watch(std::stop_token stop) {
  base::Duration wait = kReconnectMin;
  while (!stop.stop_requested()) {
    if (Follow(stop)) {
      wait = kReconnectMin;
      continue;
    }
    if (!clock_.SleepUntil(clock_.Monotonic() + wait, stop)) return;
    wait = std::min<base::Duration>(wait * 2, kReconnectMax);
  }
}

bool ContainerKeeper::Follow(std::stop_token stop) {
  const docker::Ctx ctx =
      docker::Ctx::Background().WithCancel([stop] { return stop.stop_requested(); });
  auto stream = docker_.ContainerEvents(ctx);
  if (!stream) return false;
  // Subscribed first, then the sweep: an exit during the sweep still arrives as an event.
  {
    base::MutexLock lock(mu_);
    kill_seen_.clear();
  }
  Sweep(stop);
  std::string buf;
  char chunk[8192];
  while (!stop.stop_requested()) {
    auto n = (*stream)->Read(chunk, sizeof chunk);
    if (!n || *n == 0) break;
    buf.append(chunk, *n);
    for (size_t nl; (nl = buf.find('\n')) != std::string::npos; buf.erase(0, nl + 1)) {
      OnEvent(buf.substr(0, nl));
    }
    if (buf.size() > kMaxEventLine) buf.clear();
  }
  (*stream)->Close();
  return true;
}

void ContainerKeeper::OnEvent(const std::string& line) {
  auto doc = base::ParseJSON(line);
  if (!doc || !doc->is_object() || Text(*doc, "Type") != "container") return;
  const std::string action = Text(*doc, "Action");
  std::string id = Text(*doc, "id");
  if (auto actor = doc->find("Actor"); id.empty() && actor != doc->end() && actor->is_object()) {
    id = Text(*actor, "ID");
  }
  if (id.empty()) return;
  const auto now = clock_.Monotonic();
  base::MutexLock lock(mu_);
  if (action == "kill") {
    // A stop or kill through the engine (the node's own stop of a stack among them): the
    // exit that follows was asked for.
    kill_seen_[id] = now;
    return;
  }
  if (action == "start" || action == "destroy") {
    if (stopped_on_request_.erase(id) == 0) return;
    lock.Unlock();
    RecordEngineStop(id, false);
    return;
  }
  if (action != "die") return;
  auto seen = kill_seen_.find(id);
  const bool asked = seen != kill_seen_.end() && now - seen->second < kKillMarkTTL;
  if (seen != kill_seen_.end()) kill_seen_.erase(seen);
  if (asked) {
    stopped_on_request_.insert(id);
    lock.Unlock();
    RecordEngineStop(id, true);
    return;
  }
  lock.Unlock();
  Schedule(id);
}

void ContainerKeeper::RecordEngineStop(const std::string& id, bool stopped) {
  const std::optional<Located> where = Locate(manager_, id);
  if (!where) return;
  if (auto st = manager_.RecordEngineStop(where->stack, id, stopped); !st) {
    base::Logf("[stack] record the {} of container {} of {}: {}", stopped ? "stop" : "start", id,
               where->stack, st.error().message());
  }
}

void ContainerKeeper::Sweep(std::stop_token stop) {
  std::error_code ec;
  std::filesystem::directory_iterator it(manager_.stack_dir(), ec);
  if (ec) return;
  for (std::filesystem::directory_iterator end; it != end && !stop.stop_requested();
       it.increment(ec)) {
    if (ec) return;
    // The stops seen before the node (re)started.
    for (const std::string& id : LoadEngineStops(it->path().string())) {
      base::MutexLock lock(mu_);
      stopped_on_request_.insert(id);
    }
    auto s = LoadStateFile((it->path() / std::string(kStateFile)).string());
    if (!s || !KeepsRunning(*s)) continue;
    for (const auto& [name, e] : s->services) {
      if (e.status != "running" || e.container_id.empty()) continue;
      const docker::Ctx ctx = docker::Ctx::Timeout(kDockerCallTimeout);
      auto st = docker_.InspectContainer(ctx, e.container_id);
      if (!st || st->bind_sources.empty()) continue;
      // A container made before the node restarted such containers itself still has the
      // engine's policy: from now on the node starts it.
      if (st->restart_policy == "unless-stopped" && st->name == OwnedRef(s->name, name, e.type)) {
        if (auto set = docker_.SetRestartPolicy(ctx, e.container_id, "no"); !set) {
          base::Logf("[stack] take over the restarts of {}: {}", st->name, set.error().message());
          continue;
        }
        st->restart_policy = "no";
      }
      if (st->running || st->restart_policy != "no") continue;
      {
        base::MutexLock lock(mu_);
        if (stopped_on_request_.count(e.container_id) != 0) continue;
      }
      Schedule(e.container_id);
    }
  }
}

void ContainerKeeper::Schedule(const std::string& id) {
  const auto now = clock_.Monotonic();
  base::MutexLock lock(mu_);
  History& h = history_[id];
  const bool steady = h.last_start == base::Clock::MonoTime{} || now - h.last_start >= kSteadyRun;
  h.delay = steady ? kFirstDelay
                   : std::min<base::Duration>(std::max(h.delay * 2, kFirstDelay), kMaxDelay);
  auto [at, fresh] = pending_.try_emplace(id, Pending{now + h.delay});
  if (!fresh) at->second.due = std::min(at->second.due, now + h.delay);
  ++scheduled_;
  cv_.notify_all();
}

void ContainerKeeper::Work(std::stop_token stop) {
  auto next_sweep = clock_.Monotonic() + kSweepInterval;
  base::MutexLock lock(mu_);
  while (!stop.stop_requested()) {
    auto due = next_sweep;
    auto next =
        std::min_element(pending_.begin(), pending_.end(),
                         [](const auto& a, const auto& b) { return a.second.due < b.second.due; });
    if (next != pending_.end()) due = std::min(due, next->second.due);
    if (clock_.Monotonic() < due) {
      // A real-time wait (the keeper runs on the node's real clock), cut short by a new entry.
      const uint64_t seen = scheduled_;
      cv_.wait_for(lock.native(), stop, due - clock_.Monotonic(),
                   [&]() VT_REQUIRES(mu_) { return scheduled_ != seen; });
      continue;
    }
    if (next == pending_.end() || next->second.due > clock_.Monotonic()) {
      // The events may have been missed (a connection that broke unnoticed): a sweep now and
      // then finds what exited meanwhile.
      next_sweep = clock_.Monotonic() + kSweepInterval;
      lock.Unlock();
      Sweep(stop);
      lock.Lock();
      continue;
    }
    const std::string id = next->first;
    pending_.erase(next);
    lock.Unlock();
    Revive(id);
    lock.Lock();
  }
}

void ContainerKeeper::Revive(const std::string& id) {
  auto forget = [&] {
    base::MutexLock lock(mu_);
    history_.erase(id);
  };
  const std::optional<Located> where = Locate(manager_, id);
  if (!where) return forget();
  std::shared_ptr<DeployLock> deploy = manager_.DeploymentMutex(where->stack);
  std::lock_guard deploy_lock(*deploy);
  const std::string path = manager_.StackDir(where->stack) + "/" + std::string(kStateFile);
  auto s = LoadStateFile(path);
  if (!s || !KeepsRunning(*s)) return forget();
  auto entry = s->services.find(where->service);
  if (entry == s->services.end() || entry->second.container_id != id ||
      entry->second.status != "running") {
    return forget();
  }
  const docker::Ctx ctx = docker::Ctx::Timeout(kDockerCallTimeout);
  auto st = docker_.InspectContainer(ctx, id);
  if (!st) return;  // gone, or the engine away: its next connection sweeps again
  if (st->running || st->restart_policy != "no" || st->bind_sources.empty()) return;
  base::Status started = docker_.StartContainer(ctx, id);
  if (started) {
    base::MutexLock lock(mu_);
    history_[id].last_start = clock_.Monotonic();
    return;
  }
  const base::Error& err = started.error();
  if (err.Is(base::ErrorCode::kUnavailable) || err.Is(base::ErrorCode::kInternal)) {
    base::Logf("[stack] restart of container {} of {} failed: {}", id, where->stack, err.message());
    return;
  }
  forget();
  entry->second.status = "failed";
  entry->second.error = "restart refused: " + err.message();
  s->status = "failed";
  if (auto saved = SaveStateFile(path, *s); !saved) {
    base::Logf("[stack] record the refused restart of {}: {}", where->stack,
               saved.error().message());
  }
  base::Logf("[stack] container {} of service {} of stack {} not started again: {}", id,
             where->service, where->stack, err.message());
}

}  // namespace vt::stack
