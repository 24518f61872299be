// The server's own areas. Where their routes stand in the table is the registry's decision.

#include "server/routes.h"

namespace vt::server {

void RegisterRoutes(Server& s, module::RouteRegistrar& routes) {
  RegisterAuthRoutes(s, routes);
  RegisterControlPlaneRoutes(s, routes);
  RegisterSettingsRoutes(s, routes);
}

}  // namespace vt::server
