/*
 * Defines the user route registration as an empty function, adding no routes.
 */
#include "server/routes.h"

namespace vt::server {

void RegisterUserRoutes(Server&) {}

}  // namespace vt::server
