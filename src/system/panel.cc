#include "system/panel.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <ctime>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/files.h"
#include "base/strings.h"
#include "config/bind_host.h"
#include "config/setting_parsers.h"

namespace vt::system {
namespace {

using base::Json;

constexpr std::string_view kActivationHint =
    "create a coordinator API token with ingress:read, ingress:write, and ingress:delete, then "
    "save it in Settings";

std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out + "/" + std::string(name);
}

bool Blank(std::string_view s) { return base::TrimSpace(s).empty(); }

std::string CommonName(X509_NAME* name) {
  const int i = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (i < 0) return "";
  ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i));
  unsigned char* utf8 = nullptr;
  const int len = ASN1_STRING_to_UTF8(&utf8, data);
  if (len < 0) return "";
  std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(len));
  OPENSSL_free(utf8);
  return out;
}

std::optional<base::Time> ASN1Time(const ASN1_TIME* t) {
  std::tm tm{};
  if (ASN1_TIME_to_tm(t, &tm) != 1) return std::nullopt;
  return base::Time::FromUnix(timegm(&tm));
}

std::string IPText(const ASN1_OCTET_STRING* ip) {
  char buf[INET6_ADDRSTRLEN] = {0};
  const int len = ASN1_STRING_length(ip);
  const unsigned char* p = ASN1_STRING_get0_data(ip);
  if (len != 4 && len != 16) return "";
  if (inet_ntop(len == 4 ? AF_INET : AF_INET6, p, buf, sizeof(buf)) == nullptr) return "";
  return buf;
}

// Adds the details of the first PEM block of `text` when it is an X.509 certificate.
void AddCertificateDetails(const std::string& text, base::Time now, Json& out) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), &BIO_free);
  if (!bio) return;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
    ERR_clear_error();
    return;
  }
  const bool is_cert = std::string_view(name) == "CERTIFICATE";
  const unsigned char* p = data;
  std::unique_ptr<X509, decltype(&X509_free)> cert(is_cert ? d2i_X509(nullptr, &p, len) : nullptr,
                                                   &X509_free);
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  if (!cert) {
    ERR_clear_error();
    return;
  }
  const auto not_before = ASN1Time(X509_get0_notBefore(cert.get()));
  const auto not_after = ASN1Time(X509_get0_notAfter(cert.get()));
  if (!not_before || !not_after) {
    ERR_clear_error();
    return;
  }
  Json dns = nullptr;
  Json ips = Json::array();
  using Names = STACK_OF(GENERAL_NAME);
  std::unique_ptr<Names, void (*)(Names*)> sans(
      static_cast<Names*>(X509_get_ext_d2i(cert.get(), NID_subject_alt_name, nullptr, nullptr)),
      [](Names* n) { GENERAL_NAMES_free(n); });
  for (int i = 0; sans && i < sk_GENERAL_NAME_num(sans.get()); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(sans.get(), i);
    if (g->type == GEN_DNS) {
      const auto* s = g->d.dNSName;
      if (dns.is_null()) dns = Json::array();
      dns.push_back(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                                static_cast<size_t>(ASN1_STRING_length(s))));
    } else if (g->type == GEN_IPADD) {
      const std::string ip = IPText(g->d.iPAddress);
      if (!ip.empty()) ips.push_back(ip);
    }
  }
  out["subject"] = CommonName(X509_get_subject_name(cert.get()));
  out["issuer"] = CommonName(X509_get_issuer_name(cert.get()));
  out["dns_names"] = std::move(dns);
  out["ip_addresses"] = std::move(ips);
  out["not_before"] = base::TimeJSON(*not_before);
  out["not_after"] = base::TimeJSON(*not_after);
  out["expired"] = !(*not_after > now);
  out["seconds_until_expiration"] =
      std::chrono::duration_cast<std::chrono::seconds>(*not_after - now).count();
}

}  // namespace

Json CertificatesJSON(const config::Config* cfg, base::Time now) {
  Json out = Json::object();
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
  out["key_present"] = base::FileExists(key_file);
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
  out["ready"] = has_client;
  out["activation_hint"] = kActivationHint;
  std::string reason;
  if (cfg == nullptr) {
    reason = "config is unavailable";
  } else if (has_client) {
    reason = "ready";
  } else if (cfg->mesh_ingress_enabled) {
    reason = "enabled but client is unavailable";
  } else if (auto missing = config::MeshIngressMissingConfig(*cfg); !missing.empty()) {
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
    out["current"] = status->current;
    if (!status->latest.empty()) out["latest"] = status->latest;
    if (!status->channel.empty()) out["channel"] = status->channel;
    if (!status->checked_at.empty()) out["checked_at"] = status->checked_at;
  }
  out["available"] = status && status->available;
  return out;
}

Json BuildPanelStatus(const PanelInputs& in) {
  const config::Config* c = in.cfg;
  std::string bind_host;
  if (c != nullptr) {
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
  const std::string version = in.version.empty() ? "dev" : in.version;
  out["version"] = version;
  out["update"] = UpdateJSON(version, in.update);
  return out;
}

}  // namespace vt::system
