#include "server/settings.h"

#include <nlohmann/json.hpp>

#include "base/dropped.h"
#include "base/log.h"
#include "http/error_reply.h"
#include "http/request_body.h"
#include "http/send.h"
#include "module/routes.h"

namespace vt::server {

using base::Json;
using config::Config;

namespace {
// How often an update starts again after another one published first, before it holds the
// settings lock throughout.
constexpr int kRaceRetries = 8;
}  // namespace

SettingsPart::SettingsPart(module::ConfigSnapshot cfg, module::ConfigPublisher publish,
                           std::function<std::string()> listener_mtls_mode,
                           accounts::PanelPassword panel_password, module::AuditSink& audit)
    : cfg_(std::move(cfg)),
      publish_(std::move(publish)),
      listener_mtls_mode_(std::move(listener_mtls_mode)),
      panel_password_(panel_password),
      audit_(audit) {}

void SettingsPart::RegisterRoutes(module::RouteRegistrar& routes) {
  routes.Add("GET /api/v1/settings", module::ChainKind::kViewer, "view_system",
             module::Method(this, &SettingsPart::Get));
  routes.Add("PUT /api/v1/settings", module::ChainKind::kMutationJSON, "manage_settings",
             module::Method(this, &SettingsPart::Update));
  routes.Add(
      "POST /api/v1/settings/password", module::ChainKind::kMutationJSON, "manage_settings",
      http::LimitBody(http::kSmallBodyBytes, [this](http::ResponseWriter& w, http::Request& r) {
        panel_password_.Change(w, r);
      }));
}

void SettingsPart::Get(http::ResponseWriter& w, http::Request&) {
  const auto cfg = cfg_();
  http::SendJSON(w, 200, config::SettingsDocument(cfg ? *cfg : Config()));
}

void SettingsPart::Update(http::ResponseWriter& w, http::Request& r) {
  auto body = base::ParseJSON(r.body);
  if (!r.body_status || !body || !(body->is_object() || body->is_null())) {
    http::SendError(w, 400, "BAD_REQUEST", "invalid request body");
    return;
  }

  // Name lookups and the mesh callback run outside the lock; it covers only the check that no
  // other update published in between, the publication and the file rewrite. An update that
  // lost that race starts again from the record now in force; after kRaceRetries lost races
  // it holds the lock throughout, so it cannot starve.
  bool mesh_touched = false;  // the mesh client was rebuilt by an earlier attempt
  for (int attempt = 0;; ++attempt) {
    const bool serialised = attempt == kRaceRetries;
    std::unique_lock lock(mu_, std::defer_lock);
    if (serialised) lock.lock();
    const std::shared_ptr<const Config> current = cfg_();
    const Config before = current ? *current : Config();
    // After a refused change, the mesh client goes back to the configuration in force; a
    // rebuild that fails leaves it out of step with that configuration, which is logged and
    // counted.
    auto restore_mesh = [&] {
      if (mesh_touched && reconfigure_mesh_) {
        base::DropError("mesh client rebuild", reconfigure_mesh_(before));
      }
    };
    config::SettingsEnv env;
    env.listener_mtls_mode = listener_mtls_mode_();
    auto change = config::ApplySettings(before, *body, env);
    if (!change) {
      restore_mesh();
      http::SendError(w, 400, "BAD_REQUEST", change.error().message());
      return;
    }
    if ((change->mesh_changed || mesh_touched) && reconfigure_mesh_) {
      mesh_touched = true;
      if (auto st = reconfigure_mesh_(change->next); !st) {
        // The client may have been replaced halfway: rebuild it from the configuration in force.
        restore_mesh();
        http::SendError(w, 400, "BAD_REQUEST", st.error().message());
        return;
      }
    }
    if (!serialised) {
      lock.lock();
      if (cfg_() != current) continue;  // another update published first
    }
    auto next = std::make_shared<const Config>(std::move(change->next));
    // The file is written before the new values go live: a change the next start would not
    // read back is refused, and the values in force stay as they were.
    if (change->changed) {
      if (auto st = next->SaveToFile(); !st) {
        VT_PANEL_LOG("WARN: failed to persist config to file: {}", st.error().message());
        restore_mesh();
        http::SendStepFailure(w, "failed to save settings", st.error());
        return;
      }
    }
    publish_(next);
    if (change->changed) {
      audit_.Record(r, "settings_update", "panel:settings", "ok", "panel settings updated");
    }
    break;
  }
  http::SendJSON(w, 200, Json{{"status", "updated"}});
}

}  // namespace vt::server
