// The control-plane routes: event feed, audit trail, certificate document, management gateway
// and policy document, in the order of the route table.
#include "server/audit_trail.h"
#include "server/chains.h"
#include "server/documents.h"
#include "server/events.h"
#include "server/routes.h"
#include "server/server.h"

namespace vt::server {

// Both event paths bind HandleEvents and both certificate paths bind HandleCertificates, so the
// two paths of a pair must keep the same chain and permission or one would become a way round the
// other. The event feed and the policy need only the viewer chain with "view_system"; certificates
// and the gateway need the admin-only chain with "admin".
void RegisterControlPlaneRoutes(Server& s, module::RouteRegistrar& routes) {
  routes.Add("GET /api/v1/events", ChainKind::kViewer, "view_system", BindHandler(s, HandleEvents));
  routes.Add("GET /api/v1/logs/events", ChainKind::kViewer, "view_system",
             BindHandler(s, HandleEvents));
  routes.Add("GET /api/v1/audit", ChainKind::kAdminOnly, "admin", BindHandler(s, HandleAuditTrail));
  routes.Add("GET /api/v1/certificates", ChainKind::kAdminOnly, "admin",
             BindHandler(s, HandleCertificates));
  routes.Add("GET /api/v1/certificates/list", ChainKind::kAdminOnly, "admin",
             BindHandler(s, HandleCertificates));
  routes.Add("GET /api/v1/management/gateway", ChainKind::kAdminOnly, "admin",
             BindHandler(s, HandleManagementGatewayStatus));
  // The CA download keeps the same chain and permission as the gateway status above it.
  routes.Add("GET /api/v1/management/gateway/ca.pem", ChainKind::kAdminOnly, "admin",
             BindHandler(s, HandleManagementGatewayCAPEM));
  routes.Add("GET /api/v1/policy", ChainKind::kViewer, "view_system", BindHandler(s, HandlePolicy));
}

}  // namespace vt::server
