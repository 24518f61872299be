/*
 * Keeps one status document under a read-write lock and turns copies of it into JSON. Each writer
 * changes its fields and derives the stored verdict again within the same lock. Readers copy the
 * document and derive the verdict once more for the current time, because a certificate can expire
 * with no write in between. The CA export starts from such a copy, so its file is read with no
 * lock held.
 */
#include "gateway/status.h"

#include <mutex>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/paths.h"
#include "gateway/paths.h"

namespace vt::gateway {
namespace {

constexpr std::string_view kHTTPS = "https";
constexpr std::string_view kHTTPRedirect = "http_redirect";

// The match is exact and case-sensitive: "OK" becomes "unknown", which keeps the overall verdict
// from reaching "ok".
std::string NormalizeListenerStatus(std::string_view s) {
  if (s == "ok" || s == "unknown" || s == "warning" || s == "degraded" || s == "disabled") {
    return std::string(s);
  }
  return "unknown";
}

void PutText(base::Json& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}
void PutFlag(base::Json& j, const char* key, bool v) {
  if (v) j[key] = true;
}

}  // namespace

// Members are inserted in the order clients see them, so a new one belongs at its place in Status.
base::Json StatusToJSON(const Status& s) {
  base::Json j = base::Json::object();
  j["enabled"] = s.enabled;
  j["status"] = s.status;
  PutText(j, "https_listen", s.https_listen);
  PutText(j, "http_redirect_listen", s.http_redirect_listen);
  PutText(j, "tls_state_dir", s.tls_state_dir);
  if (!s.hosts.empty()) j["hosts"] = s.hosts;
  PutText(j, "ca_path", s.ca_path);
  PutText(j, "cert_path", s.cert_path);
  PutText(j, "ca_fingerprint_sha256", s.ca_fingerprint_sha256);
  PutText(j, "cert_fingerprint_sha256", s.cert_fingerprint_sha256);
  j["cert_not_before"] = base::TimeJSON(s.cert_not_before);
  j["cert_not_after"] = base::TimeJSON(s.cert_not_after);
  PutFlag(j, "generated_ca", s.generated_ca);
  PutFlag(j, "generated_leaf", s.generated_leaf);
  PutFlag(j, "rotated_leaf", s.rotated_leaf);
  PutText(j, "https_status", s.https_status);
  PutText(j, "https_message", s.https_message);
  PutText(j, "http_redirect_status", s.http_redirect_status);
  PutText(j, "http_redirect_message", s.http_redirect_message);
  PutText(j, "last_error", s.last_error);
  j["updated_at"] = base::TimeJSON(s.updated_at);
  j["ca_export_available"] = s.ca_export_available;
  j["certificate_configured"] = s.certificate_configured;
  // Both an expired certificate and a missing one leave the countdown at 0, so neither produces
  // this key.
  if (s.seconds_until_expiration != 0) j["seconds_until_expiration"] = s.seconds_until_expiration;
  return j;
}

// Leaves https_status empty, so unlike a fresh Tracker's document its JSON has no "https_status"
// key.
Status DisabledStatus() {
  Status s;
  s.status = "disabled";
  return s;
}

Tracker::Tracker(const base::Clock& clock) : clock_(clock) {
  doc_.status = "disabled";
  doc_.https_status = "disabled";
  doc_.updated_at = clock_.Now();
}

// An empty HTTPS address switches the gateway off. Listener states start over, so a configured
// listener must report again before the verdict can be "ok"; certificate fields, messages and
// last_error stay as they were.
void Tracker::Configure(std::string_view https_listen, std::string_view http_redirect_listen,
                        std::string_view tls_state_dir, const std::vector<std::string>& hosts) {
  base::WriterLock lock(mu_);
  const base::Time now = clock_.Now();
  doc_.enabled = !https_listen.empty();
  doc_.https_listen = std::string(https_listen);
  doc_.http_redirect_listen = std::string(http_redirect_listen);
  doc_.tls_state_dir = std::string(tls_state_dir);
  doc_.hosts = hosts;
  doc_.https_status = doc_.enabled ? "unknown" : "disabled";
  doc_.http_redirect_status = http_redirect_listen.empty() ? "disabled" : "unknown";
  doc_.updated_at = now;
  doc_.status = DeriveStatusLocked(now);
}

void Tracker::SetCertificate(const CertificateState& state) {
  base::WriterLock lock(mu_);
  const base::Time now = clock_.Now();
  doc_.ca_path = state.ca_path;
  doc_.cert_path = state.cert_path;
  // Replaces the hosts given to Configure, so after both calls the document lists what the
  // certificate covers.
  doc_.hosts = state.hosts;
  doc_.ca_fingerprint_sha256 = state.ca_fingerprint_sha256;
  doc_.cert_fingerprint_sha256 = state.cert_fingerprint_sha256;
  doc_.cert_not_before = state.cert_not_before;
  doc_.cert_not_after = state.cert_not_after;
  doc_.generated_ca = state.generated_ca;
  doc_.generated_leaf = state.generated_leaf;
  doc_.rotated_leaf = state.rotated_leaf;
  // The key's path only feeds this flag and is not stored in the document.
  doc_.certificate_configured = !state.cert_path.empty() && !state.key_path.empty();
  doc_.ca_export_available = !state.ca_path.empty();
  doc_.updated_at = now;
  doc_.status = DeriveStatusLocked(now);
}

void Tracker::SetListenerStatus(std::string_view listener, std::string_view status,
                                std::string_view message) {
  base::WriterLock lock(mu_);
  const base::Time now = clock_.Now();
  const std::string normalized = NormalizeListenerStatus(status);
  if (listener == kHTTPS) {
    doc_.https_status = normalized;
    doc_.https_message = std::string(message);
  } else if (listener == kHTTPRedirect) {
    doc_.http_redirect_status = normalized;
    doc_.http_redirect_message = std::string(message);
  }
  // Independent of the listener's name: "degraded" records its message, "ok" clears the error, and
  // other statuses leave the last error standing.
  if (status == "degraded") {
    doc_.last_error = std::string(message);
  } else if (status == "ok") {
    doc_.last_error.clear();
  }
  doc_.updated_at = now;
  doc_.status = DeriveStatusLocked(now);
}

// The first matching rule wins, so the order ranks the causes. The caller must hold mu_ and passes
// the time, so one call uses a single instant throughout.
std::string Tracker::DeriveStatusLocked(base::Time now) const {
  if (!doc_.enabled) return "disabled";
  // Must precede the expiry check: a zero end time lies in the past and would otherwise read as
  // "degraded" instead of "warning".
  if (doc_.cert_not_after.IsZero() || doc_.ca_fingerprint_sha256.empty()) return "warning";
  // A certificate whose end equals now already counts as expired.
  if (!(doc_.cert_not_after > now)) return "degraded";
  if (doc_.https_status == "degraded") return "degraded";
  if (doc_.https_status != "ok") return "warning";
  if (!doc_.http_redirect_listen.empty() && doc_.http_redirect_status != "ok") return "warning";
  return "ok";
}

// The return type is qualified because inside the class the plain name Status means this method.
gateway::Status Tracker::Status() const {
  base::ReaderLock lock(mu_);
  gateway::Status snap = doc_;
  const base::Time now = clock_.Now();
  snap.status = DeriveStatusLocked(now);
  if (!snap.cert_not_after.IsZero()) {
    // The cast drops fractions: 99.75 seconds left gives 99, and under one second gives 0 while
    // the certificate is still valid.
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(snap.cert_not_after - now);
    snap.seconds_until_expiration = left.count() > 0 ? left.count() : 0;
  }
  return snap;
}

base::Result<CAExport> Tracker::CAPEM() const {
  const gateway::Status snap = Status();
  if (!snap.enabled) return base::FailedPrecondition("management gateway is disabled");
  if (snap.ca_path.empty()) {
    return base::FailedPrecondition("management gateway CA is not configured");
  }
  // Read anew on each call, whereas the fingerprint comes from the snapshot. Cleaning the path
  // resolves ".." by text before the file is opened.
  VT_ASSIGN_OR_RETURN(std::string pem, base::ReadFile(base::CleanPath(snap.ca_path)));
  return CAExport{std::move(pem), snap.ca_fingerprint_sha256};
}

}  // namespace vt::gateway
