// The panel's settings as the settings endpoints read and change them: the read document of the
// live configuration (secrets only as "is set" flags) and the rule of every key an update may
// carry. An update applies each present key to a copy of the configuration and checks the
// load-time rules on the result, so an accepted value can never stop the next start; nothing is
// published here (the endpoint does that).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "config/config.h"

namespace vt::config {

// The read document: 37 members in ascending key order.
base::Json SettingsDocument(const Config& cfg);

// What an update needs to know about the running process.
struct SettingsEnv {
  // The client-certificate mode the listener's handshake was started with ("disabled" also for
  // plain HTTP). A run-time mode stricter than it would lock every client out.
  std::string listener_mtls_mode = "disabled";
  // Whether a host name resolves (dns_mesh_server); empty: the system resolver.
  std::function<bool(const std::string& host)> resolves;
};

struct SettingsChange {
  Config next;                // the current record with every accepted value applied
  bool changed = false;       // rewrite the file and write the audit record
  bool mesh_changed = false;  // rebuild the mesh ingress client
};

// Applies the JSON object `body` to a copy of `current`. Errors are InvalidArgument with the
// message the client sees: "unknown setting: <key>", a setting's own rule, the project defaults
// rule or the mesh ingress check.
base::Result<SettingsChange> ApplySettings(const Config& current, const base::Json& body,
                                           const SettingsEnv& env);

}  // namespace vt::config
