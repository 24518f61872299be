// Members of services::Handler declared in services/handlers.h: the log stream.
// The service log stream: server-sent events from the service's log ring.
#include <chrono>

#include "base/strings.h"
#include "http/send.h"
#include "services/handlers.h"

namespace vt::services {
namespace {

constexpr auto kPingEvery = std::chrono::seconds(10);
// How often a quiet stream looks whether its client has gone.
constexpr auto kClientCheck = std::chrono::milliseconds(1000);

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
  if (!ring) return http::SendError(w, 404, "NOT_FOUND", ring.error().message());
  std::unique_ptr<process::LogSubscription> sub = (*ring)->Subscribe(since);

  w.header().Set("Content-Type", "text/event-stream");
  w.header().Set("Cache-Control", "no-cache");
  w.header().Set("Connection", "keep-alive");
  w.WriteHeader(200);
  if (!w.Flush()) return;
  for (const std::string& line : sub->backlog()) {
    if (w.ClientGone() || !Send(w, "log", line)) return;
  }
  auto next_ping = clock_.Monotonic() + kPingEvery;
  std::string line;
  while (true) {
    const auto now = clock_.Monotonic();
    if (now >= next_ping) {
      if (!Send(w, "ping", std::to_string(clock_.Now().Unix()))) return;
      next_ping = now + kPingEvery;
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
