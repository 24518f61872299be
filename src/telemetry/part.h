// The telemetry part of the node: the Service with its collector task (started when the
// listener serves, stopped first at shutdown, together with every open live stream) and the
// five telemetry endpoints. The store, the clock and both sources outlive the part.
#pragma once

#include <memory>
#include <stop_token>

#include "base/clock.h"
#include "config/config.h"
#include "docker/manager.h"
#include "module/part.h"
#include "store/store.h"
#include "telemetry/handlers.h"
#include "telemetry/service.h"
#include "telemetry/sources.h"

namespace vt::telemetry {

class TelemetryPart final : public module::Part {
 public:
  // `cfg` may be null (defaults); `docker` and `object_storage` may be null (not built).
  TelemetryPart(store::Querier& store, std::shared_ptr<const config::Config> cfg,
                const base::Clock& clock, std::unique_ptr<DockerRuntime> docker,
                ObjectStorageHealth* object_storage);
  ~TelemetryPart() override;

  std::string_view Name() const override { return "telemetry service"; }
  void RegisterRoutes(module::RouteRegistrar& routes) override;
  void StartServing() override;
  void StopBeforeHTTP() override;
  void Stop() override { StopBeforeHTTP(); }

  Service& service() { return service_; }

 private:
  std::shared_ptr<const config::Config> cfg_;
  std::unique_ptr<DockerRuntime> docker_;
  std::stop_source shutdown_;
  Service service_;
  Handler handler_;
};

std::unique_ptr<TelemetryPart> NewPart(store::Querier& store,
                                       std::shared_ptr<const config::Config> cfg,
                                       const base::Clock& clock, docker::Manager* docker,
                                       ObjectStorageHealth* object_storage);

}  // namespace vt::telemetry
