/*
 * Ties the telemetry service, its HTTP handler and their shutdown signal into one part of the
 * node. The part owns the configuration and the Docker adapter and lends raw pointers to the
 * service, so both must be set up before it.
 */
#include "telemetry/part.h"

#include "base/log.h"
#include "telemetry/docker_runtime.h"

namespace vt::telemetry {

// Members are built in their declared order, so cfg_ and docker_ already hold the moved values
// when service_ takes their pointers, and shutdown_ exists before handler_ takes its token.
TelemetryPart::TelemetryPart(store::Querier& store, std::shared_ptr<const config::Config> cfg,
                             const base::Clock& clock, std::unique_ptr<DockerRuntime> docker,
                             ObjectStorageHealth* object_storage)
    : cfg_(std::move(cfg)),
      docker_(std::move(docker)),
      service_(ServiceOptions{.store = &store,
                              .cfg = cfg_.get(),
                              .docker = docker_.get(),
                              .object_storage = object_storage,
                              .clock = &clock}),
      handler_(&service_, &store, clock, shutdown_.get_token()) {}

TelemetryPart::~TelemetryPart() { StopBeforeHTTP(); }

void TelemetryPart::RegisterRoutes(module::RouteRegistrar& routes) {
  // The qualifier is needed: unqualified, the name would find this member function and not the
  // free one.
  telemetry::RegisterRoutes(routes, handler_);
}

void TelemetryPart::StartServing() {
  service_.Start();
  VT_PANEL_LOG("telemetry collector started");
}

void TelemetryPart::StopBeforeHTTP() {
  // Signalled before Stop, which blocks until the collector task ends. Repeating both calls is
  // harmless, as the destructor does after an explicit stop.
  shutdown_.request_stop();
  service_.Stop();
}

std::unique_ptr<TelemetryPart> NewPart(store::Querier& store,
                                       std::shared_ptr<const config::Config> cfg,
                                       const base::Clock& clock, docker::Manager* docker,
                                       ObjectStorageHealth* object_storage) {
  return std::make_unique<TelemetryPart>(store, std::move(cfg), clock,
                                         docker ? DockerManagerRuntime(*docker) : nullptr,
                                         object_storage);
}

}  // namespace vt::telemetry
