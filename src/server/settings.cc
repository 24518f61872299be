#include "server/routes.h"

namespace vt::server {

void RegisterSettingsRoutes(Server&) {}

}  // namespace vt::server
