// The route table's areas of the server itself: each adds its routes to the registrar, which
// places them among the parts' routes in the documented order of the table.
#pragma once

#include "module/routes.h"

namespace vt::server {

class Server;

// The server's own areas; the registry places them, and every part's routes, in the table's
// order (route_registry.h).
void RegisterRoutes(Server& s, module::RouteRegistrar& routes);

void RegisterAuthRoutes(
    Server& s, module::RouteRegistrar& routes);  // auth_routes.cc: login, logout, me, password
void RegisterControlPlaneRoutes(
    Server& s,
    module::RouteRegistrar& routes);  // control_plane.cc: events, audit, certificates, policy
void RegisterSettingsRoutes(
    Server& s, module::RouteRegistrar& routes);  // settings.cc: settings and the panel password

}  // namespace vt::server
