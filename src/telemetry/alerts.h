// What outlives a snapshot or draws attention to it: its alerts and the history samples it
// stores. Pure functions of a finished Snapshot; thread-safe.
#pragma once

#include <string>
#include <vector>

#include "store/telemetry.h"
#include "telemetry/snapshot.h"

namespace vt::telemetry {

// The seven series of the history endpoint, in reply order.
extern const std::vector<std::string> kHistorySeries;

// CPU, memory, storage roots, container runtime, object storage, in that order.
std::vector<Alert> BuildAlerts(const Snapshot& s);
// The rows one collection stores: ten, plus two for each root with a size.
std::vector<store::TelemetrySample> SamplesFromSnapshot(const Snapshot& s);

}  // namespace vt::telemetry
