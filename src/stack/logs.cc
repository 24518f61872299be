// StackLogs, declared in stack/handlers.h.
// Stack logs: one snapshot of recent output per service, the last hour of each container's
// output from the engine and what each supervised process still holds in its ring; or, with
// follow=true, the same followed as server-sent events, one "log" event a line.
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/json.h"
#include "base/log.h"
#include "base/thread.h"
#include "http/error_reply.h"
#include "http/send.h"
#include "stack/handlers.h"

namespace vt::stack {
namespace {

base::Result<std::string> ContainerLogText(Manager& m, const Context& ctx, const std::string& ref) {
  ContainerLogSource* source = m.callbacks().container_logs();
  if (source == nullptr) {
    return base::Unavailable("docker client not accessible through callbacks");
  }
  const base::Time since = base::Time::FromUnix(
      m.clock().Now().Unix() - std::chrono::seconds(std::chrono::hours(1)).count());
  return source->ContainerLogs(ctx, ref, since);
}

base::Result<std::string> ProcessLogText(Manager& m, const std::string& id) {
  ProcessLogSource* source = m.callbacks().process_logs();
  if (source == nullptr) {
    return base::Unavailable("supervisor not accessible through callbacks");
  }
  VT_ASSIGN_OR_RETURN(std::vector<std::string> lines, source->ProcessLogs(id));
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

// Why a service has no output to show, in words for its reader: a container a later deploy
// removed, a process the supervisor has not run, or a read that failed. The engine's or the
// supervisor's own text (which names ids) goes to the process log, never to the reader.
struct NoOutput {
  std::string sentence;
  bool failed = false;  // a fault, rather than a service that has nothing to show
};

NoOutput WhyNoOutput(const State& s, const std::string& svc, bool container,
                     const base::Error& err) {
  if (err.Is(base::ErrorCode::kNotFound)) {
    if (!container) return {"No output yet: this service has not run since the node started."};
    if (s.status == "rolled_back") {
      return {
          "No output: the stack was rolled back, and the container of this service was "
          "removed by the deploy that replaced it. Deploy the stack to run it again."};
    }
    return {"No output: the container of this service no longer exists."};
  }
  base::Logf("[stack] logs of {} in stack {}: {}", svc, s.name, err.message());
  if (err.Is(base::ErrorCode::kUnavailable)) {
    return {container ? "The output of this service could not be read: the container engine "
                        "is not available."
                      : "The output of this service could not be read: the process supervisor "
                        "is not available.",
            true};
  }
  return {"The output of this service could not be read; the node's log says why.", true};
}

constexpr auto kPingEvery = std::chrono::seconds(10);
constexpr auto kClientCheck = std::chrono::milliseconds(500);
// Lines waiting for the client; a reader that outruns it loses the oldest, and the client is
// told how many.
constexpr size_t kMaxQueuedLines = 2000;
// A line longer than this is cut there, so one reader cannot hold unbounded memory.
constexpr size_t kMaxLineBytes = 64 * 1024;

// The lines the service readers hand to the request's thread. Thread-safe.
class LineQueue {
 public:
  struct Line {
    std::string service;
    std::string text;
    base::Time time;
  };

  void Push(Line line) {
    {
      std::lock_guard lock(mu_);
      if (queue_.size() >= kMaxQueuedLines) {
        queue_.pop_front();
        ++dropped_;
      }
      queue_.push_back(std::move(line));
    }
    cv_.notify_one();
  }
  // A reader that ended, with why when it had nothing to show or failed.
  void Ended(std::string service, NoOutput why) {
    {
      std::lock_guard lock(mu_);
      ended_.push_back({std::move(service), std::move(why)});
    }
    cv_.notify_one();
  }
  struct End {
    std::string service;
    NoOutput why;
  };
  // Waits up to `wait` for anything and takes all of it.
  void Take(std::chrono::milliseconds wait, std::deque<Line>* lines, std::deque<End>* ended,
            size_t* dropped) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, wait, [&] { return !queue_.empty() || !ended_.empty(); });
    lines->swap(queue_);
    ended->swap(ended_);
    *dropped = dropped_;
    dropped_ = 0;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Line> queue_;  // Guarded by mu_.
  std::deque<End> ended_;   // Guarded by mu_.
  size_t dropped_ = 0;      // Guarded by mu_.
};

// Splits chunks into lines for one service, cutting a line at kMaxLineBytes. A line of a
// container begins with the time the container wrote it, which it keeps; a process's line is
// timed when it is read.
class LineSplitter {
 public:
  LineSplitter(std::string service, LineQueue& queue, const base::Clock& clock, bool timestamped)
      : service_(std::move(service)), queue_(queue), clock_(clock), timestamped_(timestamped) {}
  void Feed(std::string_view chunk) {
    for (char c : chunk) {
      if (c == '\n') {
        Emit();
      } else if (pending_.size() >= kMaxLineBytes) {
        Emit();
        pending_ += c;
      } else {
        pending_ += c;
      }
    }
  }
  void Finish() {
    if (!pending_.empty()) Emit();
  }

 private:
  void Emit() {
    if (!pending_.empty() && pending_.back() == '\r') pending_.pop_back();
    base::Time time = clock_.Now();
    if (timestamped_) {
      // "2026-12-24T19:20:00.123456789Z text": a line cut at kMaxLineBytes goes on untimed.
      const size_t blank = pending_.find(' ');
      const std::string_view head = std::string_view(pending_).substr(0, blank);
      if (auto t = base::ParseRFC3339(head); t && head.size() >= 20) {
        time = *t;
        pending_.erase(0, blank == std::string::npos ? pending_.size() : blank + 1);
      }
    }
    queue_.Push({service_, std::move(pending_), time});
    pending_.clear();
  }
  std::string service_;
  LineQueue& queue_;
  const base::Clock& clock_;
  const bool timestamped_;
  std::string pending_;
};

bool SendEvent(http::ResponseWriter& w, std::string_view event, const base::Json& data) {
  auto text = base::WriteJSON(data);
  if (!text) return !w.ClientGone();
  http::WriteSSE(w, event, *text);
  return !w.ClientGone();
}

// Follows every service of the stack: one reader thread a service (a stack holds few), all
// stopped and joined before the reply ends. Events: "log" {"service","line","time"} for each
// line, "dropped" {"lines"} when the client fell behind, "ended" {"service","error"} when a
// service's output ends, "ping" every 10 s.
void FollowStackLogs(Manager& m, http::ResponseWriter& w, const State& s) {
  ContainerLogSource* containers = m.callbacks().container_logs();
  ProcessLogSource* processes = m.callbacks().process_logs();
  std::atomic<bool> stop{false};
  // The readers watch `stop` only: the writer is touched by this thread alone.
  const Context ctx =
      Context(m.clock()).WithCancel([&stop] { return stop.load(std::memory_order_relaxed); });
  const base::Time since = base::Time::FromUnix(
      m.clock().Now().Unix() - std::chrono::seconds(std::chrono::hours(1)).count());
  LineQueue queue;

  w.header().Set("Content-Type", "text/event-stream");
  w.header().Set("Cache-Control", "no-cache");
  w.header().Set("Connection", "keep-alive");
  w.WriteHeader(200);
  if (!w.Flush()) return;

  std::vector<std::jthread> readers;
  size_t live = 0;  // services whose stream has not ended yet
  for (const auto& [svc, e] : s.services) {
    const bool container = !e.container_id.empty();
    if (!container && e.process_id.empty()) continue;
    const std::string ref = container ? e.container_id : e.process_id;
    const std::string service = svc;
    ++live;
    auto reader = base::StartThread("stack log reader", [&, service, ref, container] {
      LineSplitter lines(service, queue, m.clock(), container);
      const auto sink = [&lines](std::string_view chunk) {
        lines.Feed(chunk);
        return true;
      };
      const auto process_sink = [&lines](std::string_view line) {
        lines.Feed(line);
        lines.Feed("\n");
        return true;
      };
      base::Status st =
          container ? (containers != nullptr
                           ? containers->FollowContainerLogs(ctx, ref, since, sink)
                           : base::Unavailable("docker client not accessible through callbacks"))
                    : (processes != nullptr
                           ? processes->FollowProcessLogs(ctx, ref, process_sink)
                           : base::Unavailable("supervisor not accessible through callbacks"));
      lines.Finish();
      if (st) {
        queue.Ended(service, NoOutput{});
      } else {
        queue.Ended(service, WhyNoOutput(s, service, container, st.error()));
      }
    });
    if (reader) {
      readers.push_back(std::move(*reader));
    } else {
      base::Logf("[stack] follow logs of {} in stack {}: {}", service, s.name,
                 reader.error().message());
      queue.Ended(service, {"The output of this service could not be followed.", true});
    }
  }

  auto next_ping = m.clock().Monotonic() + kPingEvery;
  std::deque<LineQueue::Line> lines;
  std::deque<LineQueue::End> ended;
  bool gone = false;
  while (!gone && !w.ClientGone()) {
    size_t dropped = 0;
    queue.Take(std::chrono::duration_cast<std::chrono::milliseconds>(kClientCheck), &lines, &ended,
               &dropped);
    if (dropped > 0 && !SendEvent(w, "dropped", base::Json{{"lines", dropped}})) break;
    for (const auto& l : lines) {
      base::Json event{
          {"service", l.service}, {"line", l.text}, {"time", base::FormatRFC3339(l.time)}};
      if (!SendEvent(w, "log", event)) {
        gone = true;
        break;
      }
    }
    lines.clear();
    for (const auto& e : ended) {
      --live;
      base::Json event{{"service", e.service}};
      if (!e.why.sentence.empty()) event[e.why.failed ? "error" : "note"] = e.why.sentence;
      if (!gone && !SendEvent(w, "ended", event)) gone = true;
    }
    ended.clear();
    if (live == 0) break;
    if (const auto now = m.clock().Monotonic(); now >= next_ping) {
      if (!SendEvent(w, "ping", base::Json{{"time", base::FormatRFC3339(m.clock().Now())}})) break;
      next_ping = now + kPingEvery;
    }
  }
  stop.store(true, std::memory_order_relaxed);
  readers.clear();  // joins each reader; each sees `ctx` done within its wait
}

}  // namespace

void StackLogs(Manager& m, http::ResponseWriter& w, http::Request& r) {
  const std::string name = r.PathValue("name");
  if (!IsValidStackName(name)) return http::SendError(w, 400, "BAD_REQUEST", "invalid stack name");
  auto s = m.DeployerFor(name).LoadState();
  if (!s) return http::SendError(w, 404, "NOT_FOUND", "stack not found");
  if (r.Query("follow") == "true") return FollowStackLogs(m, w, *s);
  const Context ctx = Context(m.clock()).WithCancel([&w] { return w.ClientGone(); });
  base::Json logs = base::Json::object();
  // Per service without output to show, why, in a sentence (its text in "logs" is empty).
  base::Json notes = base::Json::object();
  for (const auto& [svc, e] : s->services) {
    base::Result<std::string> text = std::string();
    const bool container = !e.container_id.empty();
    if (container) {
      text = ContainerLogText(m, ctx, e.container_id);
    } else if (!e.process_id.empty()) {
      text = ProcessLogText(m, e.process_id);
    } else {
      continue;
    }
    if (text) {
      logs[svc] = *text;
    } else {
      logs[svc] = "";
      notes[svc] = WhyNoOutput(*s, svc, container, text.error()).sentence;
    }
  }
  base::Json reply = base::Json::object();
  reply["name"] = s->name;
  reply["status"] = s->status;
  reply["logs"] = std::move(logs);
  if (!notes.empty()) reply["notes"] = std::move(notes);
  auto body = base::WriteJSON(reply);
  if (!body) return http::SendInternalError(w, "internal error", body.error());
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  w.Append(*body + "\n");
}

}  // namespace vt::stack
