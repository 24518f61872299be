// The route table's areas. Each area registers its routes on the server in the order of the
// table; RegisterRoutes calls them in the order the API documents (probes, auth, workloads,
// optional groups, monitoring, control plane, settings and users last).
#pragma once

namespace vt::server {

class Server;

void RegisterRoutes(Server& s);

void RegisterHealthRoutes(Server& s);        // health.cc: probes, health report
void RegisterAuthRoutes(Server& s);          // auth_routes.cc: login, logout, me, password
void RegisterControlPlaneRoutes(Server& s);  // control_plane.cc: events, audit, certificates, policy
void RegisterSettingsRoutes(Server& s);      // settings.cc: settings and the panel password
void RegisterUserRoutes(Server& s);          // users.cc

}  // namespace vt::server
