// The system part of the node: the Prometheus scrape route (/metrics), the system information,
// figures and panel-log endpoints, the panel status document and the on-demand mesh ingress
// check. It reads the server only through NodeView, whose members outlive the part.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "config/config.h"
#include "meshingress/part.h"
#include "module/part.h"
#include "update/checker.h"

namespace vt::system {

struct NodeView {
  std::function<std::shared_ptr<const config::Config>()> config;  // the live configuration
  std::function<bool()> tls_enabled;  // whether the management listener serves TLS
  std::string http_addr;              // the management listener's address
  // The health entries of the built parts: "docker", "smtp", "imap" and "ftp" count as built
  // unless their status is "unavailable".
  std::function<std::vector<module::HealthEntry>()> part_health;
  // Whether a part of that name was built ("stack manager", "backup manager", "mail stack").
  std::function<bool(std::string_view)> has_part;
  const update::Checker* update_checker = nullptr;  // may be null
  std::string version;
  meshingress::IngressPart* mesh = nullptr;  // may be null: no mesh ingress client ever
  const base::Clock* clock = &base::RealClock::Get();
};

std::unique_ptr<module::Part> NewPart(NodeView view);

}  // namespace vt::system
