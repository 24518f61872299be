// The settings endpoints: a read of 37 settings of the live configuration (secrets only as
// "is set" flags), an all-or-nothing update, and the panel password of one's own account. The
// update applies each present key to a copy of the configuration, checks the load-time rules on
// the result, rebuilds the mesh ingress client when a mesh setting changed, and only then
// publishes the copy whole, rewrites the environment file and writes an audit record; a refused
// update leaves the live configuration, the mesh ingress client and the file as they were.
// Updates are serialised by the part's lock; readers are never blocked. Everything the part
// takes by reference outlives it.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "accounts/panel_password.h"
#include "base/result.h"
#include "config/settings_rules.h"
#include "module/audit.h"
#include "module/live_config.h"
#include "module/part.h"

namespace vt::server {

class SettingsPart final : public module::Part {
 public:
  // Rebuilds the mesh ingress client from a configuration and hands it to its users.
  using MeshReconfigure = std::function<base::Status(const config::Config&)>;

  // `listener_mtls_mode` gives the client-certificate mode of the running listener's handshake
  // (an update may not ask for a stricter one).
  SettingsPart(module::ConfigSnapshot cfg, module::ConfigPublisher publish,
               std::function<std::string()> listener_mtls_mode,
               accounts::PanelPassword panel_password, module::AuditSink& audit);

  // Makes an update that changes a mesh setting rebuild the mesh ingress client (and rebuild it
  // again from the configuration in force when the update is refused); set at most once, while
  // the server is built.
  void SetMeshReconfigure(MeshReconfigure fn) { reconfigure_mesh_ = std::move(fn); }

  std::string_view Name() const override { return "settings"; }
  void RegisterRoutes(module::RouteRegistrar& routes) override;

 private:
  void Get(http::ResponseWriter& w, http::Request& r);
  void Update(http::ResponseWriter& w, http::Request& r);

  const module::ConfigSnapshot cfg_;
  const module::ConfigPublisher publish_;
  const std::function<std::string()> listener_mtls_mode_;
  const accounts::PanelPassword panel_password_;
  module::AuditSink& audit_;
  MeshReconfigure reconfigure_mesh_;
  // Guards the end of an update: the check that no other update published since it read the
  // record, the publication and the file rewrite.
  std::mutex mu_;
};

}  // namespace vt::server
