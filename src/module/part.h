// A built part of the node (Docker layer, mail stack, cron scheduler, ...) as the server sees it:
// what it adds to the health report and the event feed, its routes, and the points of the
// listener's life at which it starts and stops its background tasks. The server builds each part
// once, in its fixed order (one line of wiring in server/server.cc, or Server::Options's
// extra_parts), keeps it for the life of the node and calls these from request threads
// (Health, Events) or from the listener's thread (the life-cycle hooks). AuditSink
// (module/audit.h) is how a handler writes its audit records without knowing the server.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/time.h"
#include "http/request.h"
#include "module/audit.h"
#include "module/routes.h"
#include "net/account.h"

namespace vt::module {

// One entry of the health report's `subsystems` map.
struct HealthEntry {
  std::string name;       // the map key: "cron", "smtp", "docker"
  std::string status;     // "ok", "unavailable", "error", ...
  std::string error;      // left out of the report when empty (sanitised by the server)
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

  // What the accounts of the part's protocol servers refused or cut, by server name ("smtp",
  // "imap", "ftp"), for /metrics (none by default). Runs on a scrape thread.
  virtual void AddAccounts(std::vector<std::pair<std::string, net::AccountCounters>>& out) {
    (void)out;
  }

  // The part's items of the event feed (none by default): the one way a subsystem feeds it,
  // with items it builds from the records it owns (module/events.h holds the shared item
  // helpers and the feed's order). Runs on a request thread; a source that cannot be read adds
  // nothing.
  virtual void AddEvents(const EventScope& scope, std::vector<Event>& out) {
    (void)scope;
    (void)out;
  }

  // Called after a restore has replaced what the store holds, on the restoring request's thread,
  // in the server's order of its parts: a part that keeps records of the store in memory (the
  // mail accounts, the local domains) reloads them, so the running node serves what a restart
  // would.
  virtual void ReloadFromStore() {}

  // Called by the listener before it serves (cron scheduler, collectors).
  virtual void StartServing() {}
  // Called at shutdown before the HTTP server drains (supervised services).
  virtual void StopBeforeHTTP() {}
  // Called at shutdown after the HTTP server has drained, in the server's order of its parts
  // (protocol servers, schedulers, workers). The store is still open, so a task that writes
  // to it can finish; it closes right after. Stop must end the part's tasks before returning.
  virtual void Stop() {}

  // A part that is destroyed without Stop (a listener that never served, a test) ends its
  // tasks in its destructor. The server destroys its parts newest first, before anything
  // else it owns.
};

}  // namespace vt::module
