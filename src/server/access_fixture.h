// Test fixture of the access-control tests: the server fixture plus accounts of each role,
// their sessions, requests with a body, a session, a CSRF header and a client address of the
// test's choosing, and the audit log read back. Passwords of the fixture's accounts are hashed
// at bcrypt's lowest cost so tests stay fast.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/strings.h"
#include "crypto/bcrypt.h"
#include "crypto/id.h"
#include "server/server_fixture.h"
#include "store/users.h"
#include "testing/assert_ok.h"

namespace vt::server {

inline constexpr char kFixturePassword[] = "Fixture-Pass-123";

class AccessTest : public ServerFixture {
 protected:
  struct Req {
    std::string method = "GET";
    std::string target;
    std::string body;
    std::string content_type;  // none when empty
    std::string cookie_token;  // sent as the auth_token cookie when set
    std::string bearer;        // sent as "Authorization: Bearer ..." when set
    std::string csrf;          // sent as X-CSRF-Token when set
    std::string remote = "127.0.0.1:40000";
    std::vector<std::pair<std::string, std::string>> headers;
    bool tls = false;
  };

  struct Reply {
    int status = 0;
    http::Headers headers;
    std::string body;
    base::Json json;  // null when the body is no JSON
    std::string code() const { return StrAt("/error/code"); }
    std::string message() const { return StrAt("/error/message"); }
    std::string StrAt(const char* ptr) const {
      const auto p = nlohmann::ordered_json::json_pointer(ptr);
      return json.contains(p) && json.at(p).is_string() ? json.at(p).get<std::string>() : "";
    }
  };

  void ConfigureTest(config::Config& cfg) override {
    cfg.config_file = dir_.Join("etc/vantrell.env");
    ConfigureAccess(cfg);
  }
  virtual void ConfigureAccess(config::Config&) {}

  // Creates an active account; returns its id.
  std::string AddUser(const std::string& name, const std::string& role, bool active = true,
                      const std::string& password = kFixturePassword) {
    store::User u;
    u.id = *crypto::GenerateID();
    u.username = name;
    u.password_hash = *crypto::HashPasswordWithCost(password, 4);
    u.role = role;
    u.active = active;
    EXPECT_OK(store::CreateUser(*store_, u));
    return u.id;
  }

  // A live session of a new account of `role` (named after the role unless told otherwise).
  auth::Session SessionOf(const std::string& role, std::string name = "") {
    if (name.empty()) name = role.empty() ? "norole" : role + "-user";
    AddUser(name, role);
    auto s = auth_->Login(name, kFixturePassword);
    EXPECT_OK(s) << (s ? "" : s.error().message());
    return s ? *s : auth::Session{};
  }

  // The request `q` describes.
  static http::Request Build(const Req& q) {
    http::Request r;
    r.method = q.method;
    r.target = q.target;
    const size_t qm = q.target.find('?');
    r.path = q.target.substr(0, qm);
    if (qm != std::string::npos) r.raw_query = q.target.substr(qm + 1);
    r.proto = "HTTP/1.1";
    r.remote_addr = q.remote;
    r.tls = q.tls;
    r.body = q.body;
    if (!q.content_type.empty()) r.headers.Add("Content-Type", q.content_type);
    if (!q.cookie_token.empty()) r.headers.Add("Cookie", "auth_token=" + q.cookie_token);
    if (!q.bearer.empty()) r.headers.Add("Authorization", "Bearer " + q.bearer);
    if (!q.csrf.empty()) r.headers.Add("X-CSRF-Token", q.csrf);
    for (const auto& [k, v] : q.headers) r.headers.Add(k, v);
    return r;
  }

  // Through the server's one top-level handler.
  Reply Send(const Req& q) {
    http::Request r = Build(q);
    return Run(server_->handler(), r);
  }

  // A JSON request carrying the session by bearer token and its CSRF token.
  Reply SendAs(const auth::Session& s, std::string method, std::string target,
               std::string body = "", std::string remote = "127.0.0.1:40000") {
    Req q;
    q.method = std::move(method);
    q.target = std::move(target);
    q.body = std::move(body);
    q.content_type = "application/json";
    q.bearer = s.token;
    q.csrf = s.csrf_token;
    q.remote = std::move(remote);
    return Send(q);
  }

  static Reply Run(const http::Handler& h, http::Request& r) {
    http::ResponseRecorder w;
    h(w, r);
    Reply out;
    out.status = w.code();
    out.headers = w.result_headers();
    out.body = w.body();
    auto parsed = base::ParseJSON(w.body());
    if (parsed) out.json = std::move(parsed).value();
    return out;
  }

  // The records of the audit log, oldest first.
  std::vector<base::Json> AuditRecords() {
    std::vector<base::Json> out;
    auto text = base::ReadFile(dir_.Join("audit.log"));
    if (!text) return out;
    for (const auto& line : base::Split(*text, '\n')) {
      if (line.empty()) continue;
      auto j = base::ParseJSON(line);
      if (j) out.push_back(std::move(j).value());
    }
    return out;
  }
  std::vector<base::Json> AuditRecords(std::string_view event) {
    std::vector<base::Json> out;
    for (auto& r : AuditRecords()) {
      if (r.value("event", "") == event) out.push_back(std::move(r));
    }
    return out;
  }
};

}  // namespace vt::server
