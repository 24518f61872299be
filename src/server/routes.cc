// The order of the route table: probes and the health report, authentication, the workload
// areas, the groups of optional parts, monitoring, the control-plane documents, backups, and
// settings and users last. Areas whose subsystem is not part of this build register nothing.

#include "server/routes.h"

namespace vt::server {

void RegisterRoutes(Server& s) {
  RegisterHealthRoutes(s);
  RegisterAuthRoutes(s);
  RegisterControlPlaneRoutes(s);
  RegisterSettingsRoutes(s);
  RegisterUserRoutes(s);
}

}  // namespace vt::server
