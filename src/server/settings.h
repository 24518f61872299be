// The settings endpoints: a read of 37 settings of the live configuration (secrets only as
// "is set" flags) and an all-or-nothing update. The update applies each present key to a copy of
// the configuration, checks the load-time rules on the result, rebuilds the mesh ingress client
// through the server's seam when a mesh setting changed, and only then publishes the copy whole,
// rewrites the environment file and writes an audit record; a refused update leaves the live
// configuration, the mesh ingress client and the file as they were. Updates are serialised by
// the server's settings lock; readers are never blocked.
#pragma once

#include "config/settings_rules.h"
#include "http/request.h"

namespace vt::server {

class Server;

// GET /api/v1/settings (view_system).
void HandleGetSettings(Server& s, http::ResponseWriter& w, http::Request& r);
// PUT /api/v1/settings (manage_settings).
void HandleUpdateSettings(Server& s, http::ResponseWriter& w, http::Request& r);

}  // namespace vt::server
