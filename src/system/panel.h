// The panel status document: how the node is exposed (bind target and host, listener, TLS and
// client-certificate mode), what it built, the state of its mesh certificate, the mesh ingress
// integration and the update check. Built afresh on every request from the inputs below;
// pure functions apart from reading the certificate file and resolving the bind target.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/time.h"
#include "config/config.h"
#include "update/checker.h"

namespace vt::system {

// What the server built at construction.
struct Built {
  bool docker = false, stacks = false, backups = false, email = false;
  bool imap = false, smtp = false, ftp = false;
};

struct PanelInputs {
  const config::Config* cfg = nullptr;  // null: no configuration
  std::string http_addr;                // the management listener; empty when there is none
  bool tls_enabled = false;             // the management listener serves TLS
  Built built;
  bool mesh_client = false;  // a current mesh ingress client exists
  std::string version;
  std::optional<update::Status> update;  // the checker's last status, when there is a checker
  base::Time now;
};

// The mesh certificate object: file names, presence and, when the certificate parses, its
// names and validity. The CA file is named, never read.
base::Json CertificatesJSON(const config::Config* cfg, base::Time now);

// The mesh ingress status object. The API token is never part of it.
base::Json MeshIngressStatusJSON(const config::Config* cfg, bool has_client);

base::Json UpdateJSON(std::string_view version, const std::optional<update::Status>& status);

base::Json BuildPanelStatus(const PanelInputs& in);

}  // namespace vt::system
