// Test fixture for the control API server: a migrated store in a temp dir, the session service,
// a configuration whose every path lies in that dir (no update checks, no network), a fake
// clock, and the server built by New (with parts the test adds). Requests run through the server's
// one top-level handler into a ResponseRecorder; log lines of both loggers are captured.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "auth/service.h"
#include "base/log.h"
#include "config/config.h"
#include "http/recorder.h"
#include "http/request.h"
#include "module/routes.h"
#include "server/server.h"
#include "store/store.h"
#include "testing/assert_ok.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace vt::server {

// The name of a chain, for failure messages.
inline std::string_view ChainName(module::ChainKind kind) {
  switch (kind) {
    case module::ChainKind::kPublic:
      return "public";
    case module::ChainKind::kSessionOnly:
      return "session-only";
    case module::ChainKind::kPasswordChange:
      return "password-change";
    case module::ChainKind::kViewer:
      return "viewer";
    case module::ChainKind::kMutation:
      return "mutation";
    case module::ChainKind::kMutationJSON:
      return "mutation+json";
    case module::ChainKind::kAdminOnly:
      return "admin-only";
  }
  return "unknown";
}

class ServerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    base::SetLogSink([this](base::LogStream, std::string_view line) {
      std::lock_guard lock(log_mu_);
      log_.emplace_back(line);
    });
    auto opened = store::Store::Open(dir_.Join("vantrell.db"), {.clock = &clock_});
    ASSERT_OK(opened);
    store_ = std::move(opened).value();
    auth_ = std::make_unique<auth::Service>(*store_, clock_);
    cfg_.log_dir = dir_.path();
    cfg_.data_dir = dir_.path();
    cfg_.mtls_mode = "disabled";
    cfg_.update_check_enabled = false;
    ConfigureTest(cfg_);
    Server::Options options{.listen_address = "127.0.0.1:0",
                            .auth = auth_.get(),
                            .store = store_.get(),
                            .cfg = std::make_shared<const config::Config>(cfg_),
                            .clock = &clock_};
    AddParts(options.extra_parts);
    server_ = Server::New(std::move(options));
  }
  void TearDown() override {
    server_.reset();
    auth_.reset();
    store_.reset();
    base::SetLogSink(nullptr);
  }

  // Changes the configuration before the server is built.
  virtual void ConfigureTest(config::Config&) {}
  // Adds parts of the test's own to the server that SetUp builds.
  virtual void AddParts(std::vector<PartFactory>&) {}

  http::ResponseRecorder Do(std::string method, std::string target,
                            std::vector<std::pair<std::string, std::string>> headers = {}) {
    http::Request r;
    r.method = std::move(method);
    r.target = target;
    const size_t q = target.find('?');
    r.path = target.substr(0, q);
    if (q != std::string::npos) r.raw_query = target.substr(q + 1);
    r.proto = "HTTP/1.1";
    r.remote_addr = "127.0.0.1:40000";
    for (auto& [k, v] : headers) r.headers.Add(k, v);
    http::ResponseRecorder w;
    server_->handler()(w, r);
    return w;
  }

  std::vector<std::string> LogLines() {
    std::lock_guard lock(log_mu_);
    return log_;
  }

  vt::testing::TempDir dir_;
  vt::testing::FakeClock clock_;
  config::Config cfg_;
  std::unique_ptr<store::Store> store_;
  std::unique_ptr<auth::Service> auth_;
  std::unique_ptr<Server> server_;

 private:
  std::mutex log_mu_;
  std::vector<std::string> log_;
};

}  // namespace vt::server
