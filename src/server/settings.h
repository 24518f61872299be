// The settings endpoints: a read of 37 settings of the live configuration (secrets only as
// "is set" flags) and an all-or-nothing update. The update applies each present key to a copy of
// the configuration, checks the load-time rules on the result, rebuilds the mesh ingress client
// through the server's seam when a mesh setting changed, and only then publishes the copy whole,
// rewrites the environment file and writes an audit record; a refused update leaves the live
// configuration, the mesh ingress client and the file as they were. Updates are serialised by
// the server's settings lock; readers are never blocked.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "config/config.h"
#include "http/request.h"

namespace vt::server {

class Server;

// The read document: 37 members in ascending key order.
base::Json SettingsDocument(const config::Config& cfg);

// What an update needs to know about the running process.
struct SettingsEnv {
  // The client-certificate mode the listener's handshake was started with ("disabled" also for
  // plain HTTP). A run-time mode stricter than it would lock every client out.
  std::string listener_mtls_mode = "disabled";
  // Whether a host name resolves (dns_mesh_server); empty: the system resolver.
  std::function<bool(const std::string& host)> resolves;
};

struct SettingsChange {
  config::Config next;        // the current record with every accepted value applied
  bool changed = false;       // rewrite the file and write the audit record
  bool mesh_changed = false;  // rebuild the mesh ingress client
};

// Applies the JSON object `body` to a copy of `current`. Errors are InvalidArgument with the
// message the client sees: "unknown setting: <key>", a setting's own rule, the project defaults
// rule or the mesh ingress check.
base::Result<SettingsChange> ApplySettings(const config::Config& current, const base::Json& body,
                                           const SettingsEnv& env);

// GET /api/v1/settings (view_system).
void HandleGetSettings(Server& s, http::ResponseWriter& w, http::Request& r);
// PUT /api/v1/settings (manage_settings).
void HandleUpdateSettings(Server& s, http::ResponseWriter& w, http::Request& r);

}  // namespace vt::server
