// What every Docker client shares whatever its transport: the CPU share of two samples, the
// owned networks a stack or database joins, and which failures are the caller's.
#include <fmt/format.h>

#include "base/strings.h"
#include "docker/client.h"

namespace vt::docker {

double ComputeCPUPercent(const CPUSample& previous, const CPUSample& current) {
  if (previous.system_usage == 0 || current.system_usage == 0) return 0;
  const double system_delta =
      static_cast<double>(current.system_usage) - static_cast<double>(previous.system_usage);
  const double cpu_delta =
      static_cast<double>(current.total_usage) - static_cast<double>(previous.total_usage);
  if (system_delta <= 0 || cpu_delta <= 0) return 0;
  const double n = current.online_cpus == 0 ? 1.0 : static_cast<double>(current.online_cpus);
  return (cpu_delta / system_delta) * n * 100.0;
}

namespace {

bool CarriesLabels(const NetworkInfo& n, const std::map<std::string, std::string>& labels) {
  for (const auto& [k, v] : labels) {
    auto it = n.labels.find(k);
    if (it == n.labels.end() || it->second != v) return false;
  }
  return true;
}

}  // namespace

base::Result<bool> Client::HasOwnedNetwork(const Ctx& ctx, const std::string& name,
                                           const std::map<std::string, std::string>& labels) {
  VT_ASSIGN_OR_RETURN(auto nets, ListNetworks(ctx));
  for (const auto& n : nets) {
    if (n.name == name && CarriesLabels(n, labels)) return true;
  }
  return false;
}

base::Status Client::EnsureOwnedNetwork(const Ctx& ctx, const std::string& name,
                                        const std::map<std::string, std::string>& labels,
                                        std::string_view what) {
  VT_ASSIGN_OR_RETURN(auto nets, ListNetworks(ctx));
  for (const auto& n : nets) {
    if (n.name != name) continue;
    if (CarriesLabels(n, labels)) return base::Ok();
    if (!RemoveNetwork(ctx, n.id)) {
      return base::FailedPrecondition(
          fmt::format("network {} was not made for {} and is in use", base::Quote(name), what));
    }
    break;
  }
  return CreateOwnedNetwork(ctx, name, labels);
}

bool IsClientError(const base::Error& err) {
  // The engine's own refusal (404, 400, 409) counts, and so does any failure whose text says
  // "invalid" or "bad parameter", the engine's words for a request it will not take. The node's
  // own checks carry InvalidArgument too, but their error code does not make them the caller's:
  // only the reason and those words do.
  if (err.Is(base::ErrorReason::kEngineRefused) || err.Is(base::ErrorReason::kMountRefused)) {
    return true;
  }
  const std::string& m = err.message();
  return base::Contains(m, "invalid") || base::Contains(m, "bad parameter");
}

}  // namespace vt::docker
