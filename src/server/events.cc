/*
 * Answers the feed requests: the handler parses the query, gathers events from the built parts,
 * the panel's posture and, for administrators, the audit log, and passes them on to be sorted,
 * filtered, counted and paged. The functions outside EventsPart get the events, the query and the
 * time as arguments, so they can be tested without a server; the handler supplies the real clock
 * and the current configuration. Filtering comes before counting and paging, so the totals
 * describe what matched, not what was gathered or returned.
 */
#include "server/events.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/strings.h"
#include "http/send.h"
#include "module/routes.h"
#include "server/chains.h"
#include "server/documents.h"

namespace vt::server {

// The fixed title is for a record without an event name. The last argument takes the place of a
// missing detail.
module::Event AuditFeedEvent(const module::AuditLine& rec) {
  return module::AuditItem(
      rec.event, rec.utc_offset, "Audit event",
      module::FirstNonEmpty({rec.event.resource, "Operator activity recorded in audit log."}));
}

// Gives at most three events. With no known expiry, a broad bind and no TLS the result is exactly
// the two posture events.
std::vector<module::Event> PanelEvents(const PanelPosture& posture, base::Time now) {
  std::vector<module::Event> events;
  const MeshCertificateInfo& cert = posture.certificates;
  // Without an expiry there is no certificate event at all, even if the file is present but
  // unreadable as a certificate. The check also guards the dereference for the timestamp below.
  if (cert.not_after) {
    // Only a certificate near or past its end needs a look.
    const std::string status = CertificateStatus(cert.present, cert.not_after, now);
    // Any status other than these two, healthy included, becomes info.
    const char* type = status == "expired"         ? "danger"
                       : status == "expiring_soon" ? "warning"
                                                   : "info";
    // The event is dated at the expiry, not at the time of the request, so a valid certificate
    // lies in the future and sorts above what has already happened.
    events.push_back(
        {.id = "certificate:mesh",
         .title = module::FirstNonEmpty({cert.subject.value_or(""), "Mesh certificate"}),
         .body = "Current mesh certificate expiry visible from panel runtime.",
         .source = "certificate",
         .type = type,
         .timestamp = *cert.not_after});
  }
  // The posture events set no timestamp; they keep the zero time and sort after dated events.
  if (!posture.mesh_only_effective) {
    events.push_back(
        {.id = "posture:mesh-scope",
         .title = "Control plane hardening needed",
         .body = "Panel binding is broader than intended for a private mesh control plane.",
         .source = "posture",
         .type = "danger"});
  }
  if (!posture.tls_enabled) {
    events.push_back({.id = "posture:tls",
                      .title = "TLS is disabled",
                      .body = "Panel transport encryption is not enabled.",
                      .source = "posture",
                      .type = "warning"});
  }
  return events;
}

// Only the free-text query is lower-cased; source and type keep their case for the exact
// comparison. A query of " AUDIT " becomes "audit".
EventQuery ParseEventQuery(const http::Request& r) {
  EventQuery q;
  q.source = std::string(base::TrimSpace(r.Query("source")));
  q.type = std::string(base::TrimSpace(r.Query("type")));
  q.q = base::AsciiLower(base::TrimSpace(r.Query("q")));
  q.page = http::ParseLimitOffset(r, 50, 200);
  return q;
}

// Every condition that is set must hold, and an empty one does not restrict. The free text must
// arrive lower-cased, as ParseEventQuery leaves it: the event's text is lowered here but the query
// is not, so "Ann" would match nothing.
bool MatchEventFilter(const EventQuery& q, const module::Event& e) {
  if (!q.source.empty() && e.source != q.source) return false;
  if (!q.type.empty() && e.type != q.type) return false;
  if (!q.q.empty()) {
    // The spaces keep the end of one field from running into the start of the next. The event's
    // own id is left out; request_id is searched.
    const std::string text = base::AsciiLower(
        base::Join({e.title, e.body, e.source, e.type, e.actor, e.resource, e.request_id}, " "));
    if (!base::Contains(text, q.q)) return false;
  }
  return true;
}

// Takes the list by value because it is sorted in place and its matches are moved out, which
// leaves a caller's copy intact.
base::Json BuildEventFeed(std::vector<module::Event> events, const EventQuery& query) {
  module::SortNewestFirst(events);
  std::vector<module::Event> matched;
  for (auto& e : events) {
    if (MatchEventFilter(query, e)) matched.push_back(std::move(e));
  }
  // Counts over all matches before the page is cut. With source=posture the audit count is
  // therefore 0, whatever was gathered.
  auto count = [&](std::string_view source) {
    return static_cast<int64_t>(std::count_if(matched.begin(), matched.end(),
                                              [&](const auto& e) { return e.source == source; }));
  };
  const auto page = http::PageOf(matched, query.page.offset, query.page.limit);
  // Starts as an array so that an empty page is written as [] and not as null.
  base::Json items = base::Json::array();
  for (const auto& e : page) items.push_back(module::EventToJSON(e));

  base::Json data = base::Json::object();
  data["items"] = std::move(items);
  data["pagination"] = {{"limit", query.page.limit},
                        {"offset", query.page.offset},
                        {"returned", static_cast<int64_t>(page.size())},
                        {"total", static_cast<int64_t>(matched.size())}};
  // Some keys differ from the source they count: backup goes to backups, stack to deployments. An
  // event from a source not listed shows up in count alone.
  data["summary"] = {{"audit", count("audit")},
                     {"backups", count("backup")},
                     {"certificate", count("certificate")},
                     {"count", static_cast<int64_t>(matched.size())},
                     {"cron_runs", count("cron")},
                     {"deployments", count("stack")},
                     {"posture_issues", count("posture")}};
  return data;
}

// The configuration and TLS arguments are callables that Feed invokes on each request, so the
// posture is worked out afresh every time.
EventsPart::EventsPart(module::ConfigSnapshot cfg, ListenerTLS tls_enabled, PartEvents part_events,
                       std::string audit_log_path)
    : cfg_(std::move(cfg)),
      tls_enabled_(std::move(tls_enabled)),
      part_events_(std::move(part_events)),
      audit_log_path_(std::move(audit_log_path)) {}

void EventsPart::RegisterRoutes(module::RouteRegistrar& routes) {
  const http::Handler feed = module::Method(this, &EventsPart::Feed);
  routes.Add("GET /api/v1/events", module::ChainKind::kViewer, "view_system", feed);
  routes.Add("GET /api/v1/logs/events", module::ChainKind::kViewer, "view_system", feed);
}

// Gathers in a fixed order: parts, panel, audit. The sort keeps that order for events of the same
// instant, so moving a step can change the reply.
void EventsPart::Feed(http::ResponseWriter& w, http::Request& r) {
  const EventQuery query = ParseEventQuery(r);
  std::vector<module::Event> events;
  auto append = [&](std::vector<module::Event> more) {
    for (auto& e : more) events.push_back(std::move(e));
  };
  const auto session = module::SessionFromContext(r.ctx);
  // Without a session the user id is empty and admin is false, so the audit log is not read.
  const module::EventScope scope{.user_id = session ? session->user_id : std::string(),
                                 .admin = session && session->role == auth::kRoleAdmin};
  part_events_(scope, events);
  append(
      PanelEvents(BuildPanelPosture(cfg_().get(), tls_enabled_()), base::RealClock::Get().Now()));
  // The audit trail is admin-only, so its records reach the feed only for administrators.
  if (scope.admin) {
    // Only the records in this window are read, so the feed's audit count covers the window and
    // not the whole log.
    for (const auto& rec : ReadAuditEvents(audit_log_path_, kDefaultAuditWindow)) {
      events.push_back(AuditFeedEvent(rec));
    }
  }
  http::SendJSON(w, 200, BuildEventFeed(std::move(events), query));
}

}  // namespace vt::server
