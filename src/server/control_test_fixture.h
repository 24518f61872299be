// Test-only fixture of the control-plane tests: the access fixture with a configuration the
// settings update can rewrite (its environment file inside the temp dir), requests that carry
// a session of a given role as the session chain would leave them, and the audit log read back.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "auth/session.h"
#include "server/access_fixture.h"
#include "server/audit_trail.h"
#include "server/chains.h"

namespace vt::server {

class ControlServerTest : public AccessTest {
 protected:
  void ConfigureAccess(config::Config& cfg) override {
    cfg.port = 8080;
    cfg.project_port_start = 18000;
    cfg.project_port_end = 18999;
    cfg.mesh_ingress_service_name_prefix = "Morvek Vantrell";
    cfg.mesh_ingress_address_family = "auto";
    Customize(cfg);
  }
  // Adjusts the configuration further before the server is built.
  virtual void Customize(config::Config&) {}

  // A request as the session of `role` would arrive at a handler behind the session chain.
  http::Request Request(std::string method, std::string path, std::string role = "admin",
                        std::string body = "") {
    http::Request r;
    r.method = std::move(method);
    r.path = std::move(path);
    r.target = r.path;
    r.remote_addr = "127.0.0.1:5555";
    r.body = std::move(body);
    auto session = std::make_shared<auth::Session>();
    session->user_id = "u-" + role;
    session->username = role + "-user";
    session->role = role;
    r.ctx = module::ContextWithSession(r.ctx, session)
                .SetUserID(session->user_id)
                .SetUsername(session->username);
    return r;
  }

  // The records of the audit log the server writes ("audit.log" in the log directory).
  std::vector<module::AuditLine> Audit() { return ReadAuditEvents(dir_.Join("audit.log"), 1000); }
};

}  // namespace vt::server
