#include "server/routes.h"

namespace vt::server {

void RegisterControlPlaneRoutes(Server&) {}

}  // namespace vt::server
