// Members of services::Handler declared in services/handlers.h: the log stream.
// The service log stream: server-sent events from the service's log ring.
#include <chrono>
#include <stop_token>

#include "base/strings.h"
#include "http/send.h"
#include "services/handlers.h"
#include "store/services.h"

namespace vt::services {
namespace {

constexpr auto kPingEvery = std::chrono::seconds(10);
// How often a quiet stream looks whether its client has gone (and, for a service that has not
// run yet, whether it runs now).
constexpr auto kClientCheck = std::chrono::milliseconds(1000);
constexpr std::string_view kNotRunNote = "note";
constexpr std::string_view kNotRunText =
    "No output yet: this service has not run since the node started. Its lines appear here "
    "once it starts.";

// One event; false when the client can no longer be written to.
bool Send(http::ResponseWriter& w, std::string_view event, std::string_view data) {
  http::WriteSSE(w, event, data);
  return !w.ClientGone();
}

}  // namespace

void Handler::HandleLogs(http::ResponseWriter& w, http::Request& r) {
  const std::string id = r.PathValue("id");
  long long since = 0;
  if (!base::ParseInt64(r.Query("since"), &since)) since = 0;
  auto ring = supervisor_.ServiceLogRing(id);
  // A service the node lists but has not run since it started has no ring yet: its stream says
  // so in a "note" event and waits for the ring. An id the node does not list is not found.
  if (!ring && !store::GetService(store_, id)) {
    return http::SendError(w, 404, "NOT_FOUND", "service not found");
  }

  w.header().Set("Content-Type", "text/event-stream");
  w.header().Set("Cache-Control", "no-cache");
  w.header().Set("Connection", "keep-alive");
  w.WriteHeader(200);
  if (!w.Flush()) return;
  auto next_ping = clock_.Monotonic() + kPingEvery;
  const auto ping_if_due = [&] {
    const auto now = clock_.Monotonic();
    if (now < next_ping) return true;
    next_ping = now + kPingEvery;
    return Send(w, "ping", std::to_string(clock_.Now().Unix()));
  };
  if (!ring) {
    if (!Send(w, kNotRunNote, kNotRunText)) return;
    while (!(ring = supervisor_.ServiceLogRing(id))) {
      (void)clock_.SleepUntil(clock_.Monotonic() + kClientCheck, std::stop_token());
      // A service deleted while its stream waits will not run: the stream ends.
      if (w.ClientGone() || !ping_if_due() || !store::GetService(store_, id)) return;
    }
  }
  std::unique_ptr<process::LogSubscription> sub = (*ring)->Subscribe(since);
  for (const std::string& line : sub->backlog()) {
    if (w.ClientGone() || !Send(w, "log", line)) return;
  }
  std::string line;
  while (true) {
    const auto now = clock_.Monotonic();
    if (now >= next_ping) {
      if (!ping_if_due()) return;
      continue;
    }
    const auto wait = std::min<std::chrono::milliseconds>(
        kClientCheck, std::chrono::duration_cast<std::chrono::milliseconds>(next_ping - now) +
                          std::chrono::milliseconds(1));
    switch (sub->Pop(&line, wait)) {
      case process::LogSubscription::Next::kLine:
        if (!Send(w, "log", line)) return;
        break;
      case process::LogSubscription::Next::kClosed:
        return;
      case process::LogSubscription::Next::kTimeout:
        if (w.ClientGone()) return;
        break;
    }
  }
}

}  // namespace vt::services
