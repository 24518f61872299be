#include "server/system_view.h"

#include "server/server.h"

namespace vt::server {

system::NodeView SystemView(Server& s, meshingress::IngressPart* mesh, std::string version) {
  system::NodeView v;
  v.config = [&s] { return s.cfg(); };
  v.tls_enabled = [&s] { return s.listener_tls.load(); };
  v.http_addr = s.listen_address;
  v.part_health = [&s] { return s.PartHealth(); };
  v.has_part = [&s](std::string_view name) { return s.HasPart(name); };
  v.update_checker = s.update_checker.get();
  v.version = std::move(version);
  v.mesh = mesh;
  v.clock = &s.clock;
  return v;
}

}  // namespace vt::server
