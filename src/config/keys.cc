#include "config/keys.h"

namespace vt::config::internal {
namespace {

using C = Config;

constexpr TextKey kTextKeys[] = {
    {"BIND_IFACE", &C::bind_interface, "morvek0", false},
    {"DB", &C::db_path, "/opt/morvek/vantrell/data/vantrell.db", false},
    {"LOG_DIR", &C::log_dir, "/var/log/morvek", false},
    {"ADMIN_USER", &C::admin_username, "admin", false},
    {kAdminPassKey, &C::admin_password, "", false},
    {"FTP_HOME", &C::ftp_home_dir, "/home/ftp", false},
    {"MAIL_DIR", &C::mail_dir, "/var/mail/morvek", false},
    {"APP_DIR", &C::app_dir, "/opt/apps", false},
    {"COMPOSE_DIR", &C::compose_dir, "/opt/compose", false},
    {"DOCKER_DIR", &C::docker_dir, "/opt/docker", false},
    {"DATA_DIR", &C::data_dir, "/opt/morvek/vantrell/data", false},
    {"CERT_DIR", &C::cert_dir, "/opt/morvek/vantrell/data/certs", false},
    {"PROJECT_ROOT", &C::project_root_dir, "/opt/morvek/projects", false},
    {"SITE_NAME", &C::site_name, "Morvek Vantrell", false},
    {"CORS_ALLOWED_ORIGINS", &C::cors_allowed_origins, "", false},
    {"CGROUP_BASE_PATH", &C::cgroup_base_path, "/sys/fs/cgroup", false},
    {"BACKUP_ENCRYPTION_PASSPHRASE", &C::backup_encryption_passphrase, "", false},
    {"MTLS_MODE", &C::mtls_mode, "disabled", false},
    {"MTLS_CLIENT_CA", &C::mtls_client_ca_file, "/opt/morvek/vantrell/data/certs/mesh-ca.crt",
     false},
    {kMTLSRequiredPathsKey, nullptr, "/api/", false},
    {"DOCKER_ALLOWED_REGISTRIES", &C::docker_allowed_registries,
     "docker.io,ghcr.io,quay.io,registry.gitlab.com", false},
    {kManagementTLSStateKey, &C::management_tls_state_dir, "", false},
    {"MANAGEMENT_TLS_HOSTS", &C::management_tls_hosts, "", false},
    {"MESH_TLS_HOSTS", &C::mesh_tls_hosts, "", false},
    {"OBJECT_STORAGE_ENDPOINT", &C::object_storage_endpoint, "", false},
    {"OBJECT_STORAGE_ACCESS_KEY", &C::object_storage_access_key, "", false},
    {"OBJECT_STORAGE_SECRET_KEY", &C::object_storage_secret_key, "", false},
    {"MESH_COORDINATOR_URL", &C::mesh_coordinator_url, "", false},
    {"MESH_API_TOKEN", &C::mesh_coordinator_api_token, "", false},
    {"MESH_PEER_ID", &C::mesh_peer_id, "", false},
    {"MESH_INGRESS_ADDRESS_FAMILY", &C::mesh_ingress_address_family, "auto", false},
    {"MESH_INGRESS_SERVICE_PREFIX", &C::mesh_ingress_service_name_prefix, kDefaultMeshServicePrefix,
     false},
    {"DNS_MESH_SERVER", &C::dns_mesh_server, "", true},
    {"DNS_UPSTREAM", &C::dns_upstream, "", true},
    {"DNS_MESH_SUFFIXES", &C::dns_mesh_suffixes, kMeshDomainSuffix, true},
    {"UPDATE_CHECK_URL", &C::update_check_url, "https://releases.morvek.dev/vantrell/version.json",
     true},
};

const TypedKey kTypedKeys[] = {
    {"PORT", &C::port, int64_t{8080}},
    {"FTP_PASSIVE_START", &C::ftp_passive_start, int64_t{40000}},
    {"FTP_PASSIVE_END", &C::ftp_passive_end, int64_t{40100}},
    {"COOKIE_SECURE", &C::cookie_secure, false},
    {"BACKUP_RETENTION_COUNT", &C::backup_retention_count, int64_t{30}},
    {"BACKUP_RETENTION_AGE", &C::backup_retention_age, int64_t{90}},
    {"MANAGEMENT_TLS_ENABLED", &C::management_tls_enabled, false},
    {"MESH_TLS_AUTO", &C::mesh_tls_auto, true},
    {"TELEMETRY_INTERVAL_SECONDS", &C::telemetry_interval_seconds, int64_t{15}},
    {"TELEMETRY_RETENTION_DAYS", &C::telemetry_retention_days, int64_t{30}},
    {"UPDATE_CHECK_ENABLED", &C::update_check_enabled, true},
    {"UPDATE_CHECK_INTERVAL_SECONDS", &C::update_check_interval_seconds, int64_t{3600}},
    {"PROJECT_PORT_START", &C::project_port_start, int64_t{18000}},
    {"PROJECT_PORT_END", &C::project_port_end, int64_t{18999}},
    {"PROJECT_DEFAULT_CPU", &C::project_default_cpu, 1.0},
    {"PROJECT_DEFAULT_MEMORY_MB", &C::project_default_memory_mb, int64_t{512}},
    // Its default is derived from the three mesh values (see Load).
    {kMeshIngressEnabledKey, &C::mesh_ingress_enabled, false},
    {"MESH_COORDINATOR_INSECURE_TLS", &C::mesh_coordinator_insecure_tls, false},
    {"PROCESS_RUNTIME_ENABLED", &C::process_runtime_enabled, false},
};

}  // namespace

std::span<const TextKey> TextKeys() { return kTextKeys; }
std::span<const TypedKey> TypedKeys() { return kTypedKeys; }

std::string FullKey(std::string_view name) {
  std::string out(kKeyPrefix);
  out += name;
  return out;
}

}  // namespace vt::config::internal
