// Server::SystemView, declared in server/server.h.
// What the system part reads of the server: the live configuration, the listener's TLS state,
// the built parts and the update checker. The view holds references into the server, which
// outlives the part it is given to.
#include "server/server.h"
#include "system/part.h"

namespace vt::server {

system::NodeView Server::SystemView(meshingress::IngressPart* mesh, std::string version) {
  system::NodeView v;
  v.config = [this] { return cfg(); };
  v.tls_enabled = [this] { return listener_tls_.load(); };
  v.http_addr = listen_address_;
  v.part_health = [this] { return PartHealth(); };
  v.has_part = [this](std::string_view name) { return HasPart(name); };
  v.update_checker = update_checker_.get();
  v.version = std::move(version);
  v.mesh = mesh;
  v.clock = &clock_;
  return v;
}

}  // namespace vt::server
