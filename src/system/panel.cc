/*
 * Assembles the panel's JSON status from the configuration and the facts the caller passes in.
 * BuildPanelStatus is the outermost step: it resolves the bind host, builds the certificate
 * object, derives the capability flags and then nests the mesh ingress and update objects. The
 * smaller builders also work alone, and each copes with a null configuration or an absent update
 * status. The current time is an argument, so expiry is measured against the caller's clock.
 */
#include "system/panel.h"

#include <nlohmann/json.hpp>
#include <vector>

#include "base/files.h"
#include "base/strings.h"
#include "config/bind_host.h"
#include "config/setting_parsers.h"
#include "gateway/client_cert.h"

namespace vt::system {
namespace {

using base::Json;

// Sent with every mesh ingress status, whatever its state. The scopes named here are repeated in
// required_scopes below, so the two must change together.
constexpr std::string_view kActivationHint =
    "create a coordinator API token with ingress:read, ingress:write, and ingress:delete, then "
    "save it in Settings";

// Final slashes are removed first, so "/certs/" and "mesh.crt" give "/certs/mesh.crt". The size
// test also keeps back() from being called on an empty string.
std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out + "/" + std::string(name);
}

// A setting made only of white space counts as unset, so a token of one space reports
// api_token_set as false.
bool Blank(std::string_view s) { return base::TrimSpace(s).empty(); }

// Adds the details of the first PEM block of `text` when it is an X.509 certificate.
void AddCertificateDetails(const std::string& text, base::Time now, Json& out) {
  const auto cert = gateway::FirstPemCertificate(text);
  // Text without a readable certificate leaves the object as it is: the caller has already set
  // "present", so such a file shows as present but without details.
  if (!cert) return;
  out["subject"] = cert->common_name;
  out["issuer"] = cert->issuer_common_name;
  // A certificate without DNS names gives null here, not an empty array.
  out["dns_names"] = cert->dns_names.empty() ? Json(nullptr) : Json(cert->dns_names);
  out["ip_addresses"] = cert->ip_addresses;
  out["not_before"] = base::TimeJSON(cert->not_before);
  out["not_after"] = base::TimeJSON(cert->not_after);
  // The moment of not_after itself counts as expired.
  out["expired"] = !(cert->not_after > now);
  // Goes negative after expiry: one day past it reads -86400. The cast cuts toward zero, so less
  // than a second on either side reads 0.
  out["seconds_until_expiration"] =
      std::chrono::duration_cast<std::chrono::seconds>(cert->not_after - now).count();
}

}  // namespace

Json CertificatesJSON(const config::Config* cfg, base::Time now) {
  Json out = Json::object();
  // The defaults go in before the first early return, so these six keys exist in every result and
  // a reader can rely on them.
  out["present"] = false;
  out["key_present"] = false;
  out["auto_managed"] = false;
  out["cert_file"] = "";
  out["key_file"] = "";
  out["ca_file"] = "";
  if (cfg == nullptr || cfg->cert_dir.empty()) return out;
  const std::string cert_file = JoinPath(cfg->cert_dir, "mesh.crt");
  const std::string key_file = JoinPath(cfg->cert_dir, "mesh.key");
  out["cert_file"] = cert_file;
  out["key_file"] = key_file;
  out["ca_file"] = JoinPath(cfg->cert_dir, "mesh-ca.crt");
  out["auto_managed"] = cfg->mesh_tls_auto;
  // The key is only looked up by name; its content is not read here and is not compared with the
  // certificate.
  out["key_present"] = base::FileExists(key_file);
  // A read that fails for whatever reason is reported like a missing file, with "present" left
  // false.
  auto text = base::ReadFile(cert_file);
  if (!text) return out;
  out["present"] = true;
  AddCertificateDetails(*text, now, out);
  return out;
}

Json MeshIngressStatusJSON(const config::Config* cfg, bool has_client) {
  Json out = Json::object();
  out["enabled"] = cfg != nullptr && cfg->mesh_ingress_enabled;
  out["configured"] = has_client;
  out["coordinator_url_set"] = cfg != nullptr && !Blank(cfg->mesh_coordinator_url);
  out["api_token_set"] = cfg != nullptr && !Blank(cfg->mesh_coordinator_api_token);
  // Certificate checks of the coordinator are off: the token can be read on the way.
  out["coordinator_insecure_tls"] = cfg != nullptr && cfg->mesh_coordinator_insecure_tls;
  out["required_scopes"] = {"ingress:read", "ingress:write", "ingress:delete"};
  out["peer_id"] = cfg ? cfg->mesh_peer_id : "";
  out["address_family"] = cfg ? cfg->mesh_ingress_address_family : "auto";
  out["service_prefix"] = cfg ? cfg->mesh_ingress_service_name_prefix : "";
  // Means only that a client exists, not that the coordinator answered.
  out["ready"] = has_client;
  out["activation_hint"] = kActivationHint;
  std::string reason;
  // The null test must come first, because the later branches dereference cfg. A client outranks
  // the enabled flag, so an existing client reads "ready" even with the flag off.
  if (cfg == nullptr) {
    reason = "config is unavailable";
  } else if (has_client) {
    reason = "ready";
  } else if (cfg->mesh_ingress_enabled) {
    reason = "enabled but client is unavailable";
  } else if (auto missing = config::MeshIngressMissingConfig(*cfg); !missing.empty()) {
    // With only the token missing this reads "disabled until API token configured"; several
    // missing settings are separated by commas.
    reason = "disabled until " + base::Join(missing, ", ") + " configured";
  } else {
    reason = "disabled by configuration";
  }
  out["reason"] = reason;
  return out;
}

Json UpdateJSON(std::string_view version, const std::optional<update::Status>& status) {
  Json out = Json::object();
  out["current"] = std::string(version);
  if (status) {
    // The checker's own version replaces the argument. The fields after it are added only when
    // they hold text, so a reader must test for the key.
    out["current"] = status->current;
    if (!status->latest.empty()) out["latest"] = status->latest;
    if (!status->channel.empty()) out["channel"] = status->channel;
    if (!status->checked_at.empty()) out["checked_at"] = status->checked_at;
  }
  // False without a status. The checker's error text is not copied into the document; one
  // particular value of it becomes a flag below.
  out["available"] = status && status->available;
  // With checks switched off the checker records its hourly turn without asking anyone, so the
  // page must not read that time as a check.
  if (status && status->error == update::kChecksOffError) out["checks_off"] = true;
  return out;
}

Json BuildPanelStatus(const PanelInputs& in) {
  const config::Config* c = in.cfg;
  std::string bind_host;
  if (c != nullptr) {
    // A target that can't be resolved leaves bind_host empty, which in turn makes
    // mesh_only_effective false.
    auto host = config::ResolveBindHost(c->bind_interface);
    if (host) bind_host = *host;
  }
  const std::string mtls_mode = c ? c->mtls_mode : "disabled";
  Json certs = CertificatesJSON(c, in.now);

  Json caps = Json::object();
  caps["external_ingress"] = true;
  caps["docker"] = in.built.docker;
  caps["stacks"] = in.built.stacks;
  caps["backups"] = in.built.backups;
  caps["email"] = in.built.email;
  caps["imap"] = in.built.imap;
  caps["smtp"] = in.built.smtp;
  caps["ftp"] = in.built.ftp;
  caps["mesh_tls"] = in.tls_enabled;
  // Needs certs intact, so this line must stay ahead of the move of certs into the document.
  caps["protocol_tls"] = certs["present"].get<bool>() && certs["key_present"].get<bool>();
  caps["mesh_mtls"] = c != nullptr && c->mtls_mode != "disabled";
  caps["mesh_ingress"] = in.mesh_client;
  caps["process_runtime"] = c != nullptr && c->process_runtime_enabled;
  caps["config_persist"] = c != nullptr && !c->config_file.empty();

  Json out = Json::object();
  out["bind_target"] = c ? c->bind_interface : "";
  out["bind_host"] = bind_host;
  out["http_addr"] = in.http_addr;
  out["mesh_only_effective"] = !bind_host.empty() && bind_host != "0.0.0.0" && bind_host != "::";
  out["ingress_model"] = "external";
  out["tls_enabled"] = in.tls_enabled;
  out["mtls_mode"] = mtls_mode;
  out["config_file"] = c ? c->config_file : "";
  out["config_file_loaded"] = c != nullptr && c->config_file_loaded;
  out["capabilities"] = std::move(caps);
  out["certificates"] = std::move(certs);
  out["mesh_ingress"] = MeshIngressStatusJSON(c, in.mesh_client);
  // The same fallback feeds both "version" and the update object, so without a checker the two
  // agree.
  const std::string version = in.version.empty() ? "dev" : in.version;
  out["version"] = version;
  out["update"] = UpdateJSON(version, in.update);
  return out;
}

}  // namespace vt::system
