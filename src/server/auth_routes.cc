#include "server/routes.h"

namespace vt::server {

void RegisterAuthRoutes(Server&) {}

}  // namespace vt::server
