/*
 * Turns the network names written in a stack file into the names used on the engine, and refuses
 * those the stack may not join. One function decides for a single name; the file-wide check
 * reports its first refusal, and the file-wide listing gathers the names it grants. No state is
 * kept, so the same stack and network give the same engine name on each call.
 */
#include "stack/networks.h"

#include <fmt/format.h>

#include <set>

#include "base/strings.h"
#include "stack/owned_names.h"

namespace vt::stack {
namespace {

constexpr size_t kMaxProjectNetworkBytes = 63;
constexpr size_t kMaxNetworkNameBytes = 64;

bool IsAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool IsEngineMode(std::string_view network) {
  const std::string lower = base::AsciiLower(network);
  return lower == "host" || lower == "none" || lower == "bridge" || lower == "default" ||
         base::StartsWith(lower, "container:");
}

bool IsPlainName(std::string_view network) {
  if (network.empty() || network.size() > kMaxNetworkNameBytes || !IsAlnum(network[0])) {
    return false;
  }
  for (char c : network) {
    if (!IsAlnum(c) && c != '_' && c != '.' && c != '-') return false;
  }
  return true;
}

}  // namespace

// Slug "my-app" gives "mv_proj_my_app".
std::string ProjectNetworkName(std::string_view slug) {
  std::string name(kOwnedNetworkPrefix);
  for (char c : slug) name += c == '-' ? '_' : c;
  // Cut before trimming, so that a separator left last by the cut goes too.
  if (name.size() > kMaxProjectNetworkBytes) name.resize(kMaxProjectNetworkBytes);
  while (!name.empty() && (name.back() == '_' || name.back() == '-')) name.pop_back();
  return name;
}

// Empty for a stack outside the project prefix and for the bare prefix alike. The result points
// into `stack` and must not outlive it.
std::string_view ProjectSlugOf(std::string_view stack) {
  if (!base::StartsWith(stack, kProjectStackPrefix)) return {};
  return stack.substr(kProjectStackPrefix.size());
}

base::Result<NetworkPlan> PlanNetwork(std::string_view stack, std::string_view network) {
  const std::string q = base::Quote(network);
  // Tested first and in any letter case: "host" is also a plain name and would otherwise become a
  // network of the stack.
  if (IsEngineMode(network)) {
    return base::InvalidArgument(
        fmt::format("network {}: the engine's own network modes are not allowed", q));
  }
  if (base::StartsWith(network, kOwnedNetworkPrefix)) {
    const std::string_view slug = ProjectSlugOf(stack);
    if (slug.empty() || network != ProjectNetworkName(slug)) {
      return base::InvalidArgument(
          fmt::format("network {}: only the network of the stack's own project may be joined", q));
    }
    // The label keeps the slug unaltered, since the name may have lost its hyphens or its end.
    return NetworkPlan{std::string(network), {{std::string(kProjectLabel), std::string(slug)}}};
  }
  if (!IsPlainName(network)) {
    return base::InvalidArgument(
        fmt::format("network {}: must be 1 to {} letters, digits, '_', '.' or '-', starting with "
                    "a letter or digit",
                    q, kMaxNetworkNameBytes));
  }
  // Stack "shop" asking for "front" gets "mv_stack_shop.front". A valid stack name has no dot, so
  // the first one ends it.
  return NetworkPlan{fmt::format("{}{}.{}", kStackNetworkPrefix, stack, network),
                     {{std::string(kStackLabel), std::string(stack)}}};
}

base::Status CheckNetworks(const StackFile& file) {
  for (const auto& [name, svc] : file.services) {
    if (svc.type != "docker") continue;
    for (const std::string& net : svc.networks) {
      if (auto plan = PlanNetwork(file.name, net); !plan) {
        return base::Wrap(plan.error(), fmt::format("service {}", base::Quote(name)));
      }
    }
  }
  return base::Ok();
}

std::vector<std::string> EngineNetworks(const StackFile& file) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& [name, svc] : file.services) {
    if (svc.type != "docker") continue;
    for (const std::string& net : svc.networks) {
      auto plan = PlanNetwork(file.name, net);
      // Refused names are skipped without an error; the set drops repeats while the vector keeps
      // first-use order.
      if (plan && seen.insert(plan->engine_name).second) out.push_back(plan->engine_name);
    }
  }
  return out;
}

}  // namespace vt::stack
