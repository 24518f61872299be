// Test-only fixture of the control-plane tests: a real Server over a temporary store and log
// directory, with helpers that make requests carrying a session of a given role. One per test.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "auth/service.h"
#include "auth/session.h"
#include "config/config.h"
#include "http/request.h"
#include "server/audit_trail.h"
#include "server/chains.h"
#include "server/server.h"
#include "store/store.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace vt::server {

class ControlServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    config::Config cfg;
    cfg.port = 8080;
    cfg.log_dir = dir_.path();
    cfg.config_file = dir_.Join("etc/vantrell.env");
    cfg.mtls_mode = "disabled";
    cfg.project_port_start = 18000;
    cfg.project_port_end = 18999;
    cfg.mesh_ingress_service_name_prefix = "Morvek Vantrell";
    cfg.mesh_ingress_address_family = "auto";
    Customize(cfg);
    auto store = store::Store::Open(dir_.Join("vantrell.db"), {.clock = &clock_});
    ASSERT_TRUE(store) << store.error().message();
    store_ = std::move(*store);
    auth_ = std::make_unique<auth::Service>(*store_, clock_);
    server_ = Server::New("127.0.0.1:0", *auth_, *store_,
                          std::make_shared<const config::Config>(cfg), clock_);
  }
  void TearDown() override {
    server_.reset();
    auth_.reset();
    if (store_) (void)store_->Close();
  }
  // Adjusts the configuration before the server is built.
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
    r.ctx = ContextWithSession(r.ctx, session)
                .SetUserID(session->user_id)
                .SetUsername(session->username);
    return r;
  }

  std::vector<AuditRecord> Audit() { return ReadAuditEvents(server_->audit_log_path, 1000); }

  vt::testing::TempDir dir_;
  vt::testing::FakeClock clock_;
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<auth::Service> auth_;
  std::unique_ptr<Server> server_;
};

}  // namespace vt::server
