// The control-plane event feed: one list of operational events assembled on each request from
// the node's sources (the items each built part adds through Part::AddEvents: backup archives,
// cron runs, stack deployments; then the mesh certificate, the posture checks and the newest
// audit records), sorted newest first, filtered and paged. Nothing is stored or cached.
// module::Event and its helpers are shared with the workload activity timelines. Stateless and
// thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/time.h"
#include "http/pagination.h"
#include "http/request.h"
#include "module/events.h"
#include "module/live_config.h"
#include "module/part.h"
#include "server/audit_trail.h"
#include "server/documents.h"

namespace vt::server {

// The mesh certificate's expiry (when known; a warning only within 14 days of it, danger after
// it, else info) and the posture issues: a bind broader than a private mesh host, and a
// listener without TLS.
std::vector<module::Event> PanelEvents(const PanelPosture& posture, base::Time now);
// The feed item of an audit record: body detail, else resource, else a fixed sentence.
module::Event AuditFeedEvent(const module::AuditLine& rec);

struct EventQuery {
  std::string source;  // exact match when set
  std::string type;    // exact match when set
  std::string q;       // lower-cased substring of title, body, source, type, actor, resource, id
  http::LimitOffset page;  // default 50, at most 200
};
EventQuery ParseEventQuery(const http::Request& r);
bool MatchEventFilter(const EventQuery& q, const module::Event& e);

// Sorts `events` newest first (module::SortNewestFirst, so items of one instant keep the order
// they were gathered in), filters and pages them; the reply document {items, pagination,
// summary}.
base::Json BuildEventFeed(std::vector<module::Event> events, const EventQuery& query);

// GET /api/v1/events and GET /api/v1/logs/events (view_system). Audit records enter the feed
// only for administrators' sessions: the audit trail itself is admin-only.
class EventsPart final : public module::Part {
 public:
  // The built parts' items of the feed for one caller.
  using PartEvents = std::function<void(const module::EventScope&, std::vector<module::Event>&)>;
  // `audit_log_path` is the audit log the server writes.
  EventsPart(module::ConfigSnapshot cfg, ListenerTLS tls_enabled, PartEvents part_events,
             std::string audit_log_path);

  std::string_view Name() const override { return "event feed"; }
  void RegisterRoutes(module::RouteRegistrar& routes) override;

 private:
  void Feed(http::ResponseWriter& w, http::Request& r);

  const module::ConfigSnapshot cfg_;
  const ListenerTLS tls_enabled_;
  const PartEvents part_events_;
  const std::string audit_log_path_;
};

}  // namespace vt::server
