// A built part of the node (Docker layer, mail stack, cron scheduler, ...) as the server sees it:
// what it adds to the health report and the event feed, its routes, and the points of the
// listener's life at which it starts and stops its background tasks. The server builds each part
// once, in its fixed order, keeps it for the life of the node and calls these from request
// threads (Health, Events) or from the listener's thread (the life-cycle hooks). AuditSink is how
// a handler writes its audit records without knowing the server.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "http/request.h"
#include "module/routes.h"

namespace vt::module {

// Writes audit records on behalf of HTTP handlers: the current time, the session's user id and
// name, the client address, protocol "http" and the request id come from the request. Nothing
// is written when the node has no audit log. Safe from any thread.
class AuditSink {
 public:
  virtual ~AuditSink() = default;
  virtual void Record(const http::Request& r, std::string_view event, std::string_view resource,
                      std::string_view result, std::string_view detail) = 0;
};

// One entry of the health report's `subsystems` map.
struct HealthEntry {
  std::string name;    // the map key: "cron", "smtp", "docker"
  std::string status;  // "ok", "unavailable", "error", ...
  std::string error;   // left out of the report when empty (sanitised by the server)
  bool degraded = false;  // true turns the report's overall status to "degraded"
};

// One item of the control-plane event feed and of the activity timelines.
struct Event {
  std::string id;
  std::string title;
  std::string body;
  std::string source;  // "backup", "cron", "stack", "certificate", "posture", "audit", ...
  std::string type;    // "success", "info", "warning", "danger", "default"
  std::string result;  // the following four are left out of the JSON when empty
  std::string actor;
  std::string resource;
  std::string request_id;
  base::Time timestamp;  // the zero time for an event without one
  int utc_offset = 0;    // the zone the time was recorded in, seconds east of UTC
};

// Who asks for the event feed.
struct EventScope {
  std::string user_id;
  bool admin = false;
};

class Part {
 public:
  virtual ~Part() = default;

  // The part's name in log lines ("cron scheduler").
  virtual std::string_view Name() const = 0;

  // Adds the part's routes. Called once, while the server builds its route table.
  virtual void RegisterRoutes(RouteRegistrar& routes) = 0;

  // The part's entries of the health report (none by default). Runs on a request thread.
  virtual void AddHealth(std::vector<HealthEntry>& out) { (void)out; }

  // The part's items of the event feed (none by default). Runs on a request thread; a source
  // that cannot be read adds nothing.
  virtual void AddEvents(const EventScope& scope, std::vector<Event>& out) {
    (void)scope;
    (void)out;
  }

  // Called by the listener before it serves (cron scheduler, collectors).
  virtual void StartServing() {}
  // Called at shutdown before the HTTP server drains (supervised services).
  virtual void StopBeforeHTTP() {}
  // Called at shutdown after the HTTP server has drained and the store is closed, in the
  // server's order of its parts (protocol servers, schedulers, workers).
  virtual void Stop() {}
};

}  // namespace vt::module
