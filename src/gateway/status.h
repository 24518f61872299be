// The management gateway's status document and the Tracker that keeps it. Start-up configures
// the tracker and hands it the certificate state; the listener reports into it; admin endpoints
// read snapshots. The tracker lives for the whole process and guards its document with its own
// read-write lock; every method may be called from any thread. Hosts lists are copied in and out.
#pragma once

#include <cstdint>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "base/mutex.h"
#include "base/result.h"
#include "base/time.h"
#include "gateway/cert_manager.h"

namespace vt::gateway {

// The status document, members in reply order.
struct Status {
  bool enabled = false;
  std::string status;  // "disabled", "warning", "degraded" or "ok".
  std::string https_listen;
  std::string http_redirect_listen;
  std::string tls_state_dir;
  std::vector<std::string> hosts;
  std::string ca_path;
  std::string cert_path;
  std::string ca_fingerprint_sha256;
  std::string cert_fingerprint_sha256;
  base::Time cert_not_before;
  base::Time cert_not_after;
  bool generated_ca = false;
  bool generated_leaf = false;
  bool rotated_leaf = false;
  std::string https_status;  // "unknown", "ok", "warning", "degraded" or "disabled".
  std::string https_message;
  std::string http_redirect_status;
  std::string http_redirect_message;
  std::string last_error;
  base::Time updated_at;
  bool ca_export_available = false;
  bool certificate_configured = false;
  int64_t seconds_until_expiration = 0;
};

// The JSON object of a Status: empty texts and lists, false flags and a zero expiry countdown
// are left out, except the members that are always present ("enabled", "status", both
// certificate times, "updated_at", "ca_export_available", "certificate_configured").
base::Json StatusToJSON(const Status& status);

// The document served to clients, with no status provider at all.
Status DisabledStatus();

struct CAExport {
  std::string pem;          // The CA file's bytes, unchanged.
  std::string fingerprint;  // The CA fingerprint the tracker holds (may be empty).
};

// What the server reads from the gateway.
class StatusProvider {
 public:
  virtual ~StatusProvider() = default;
  virtual base::Result<CAExport> CAPEM() const = 0;
  virtual gateway::Status Status() const = 0;
};

// Optional hook the listener looks for (dynamic_cast) on the server's status provider.
class ListenerStatusSink {
 public:
  virtual ~ListenerStatusSink() = default;
  // `listener` is "https" or "http_redirect"; any other name only touches "last_error".
  virtual void SetListenerStatus(std::string_view listener, std::string_view status,
                                 std::string_view message) = 0;
};

class Tracker final : public StatusProvider, public ListenerStatusSink {
 public:
  // Starts "disabled" with the HTTPS listener "disabled"; `clock` must outlive the tracker.
  explicit Tracker(const base::Clock& clock = base::RealClock::Get());

  void Configure(std::string_view https_listen, std::string_view http_redirect_listen,
                 std::string_view tls_state_dir, const std::vector<std::string>& hosts);
  void SetCertificate(const CertificateState& state);
  void SetListenerStatus(std::string_view listener, std::string_view status,
                         std::string_view message) override;

  // A snapshot whose verdict and countdown are computed for the moment of the call.
  gateway::Status Status() const override;
  base::Result<CAExport> CAPEM() const override;

 private:
  std::string DeriveStatusLocked(base::Time now) const VT_REQUIRES_SHARED(mu_);

  const base::Clock& clock_;
  mutable base::SharedMutex mu_;
  gateway::Status doc_ VT_GUARDED_BY(mu_);
};

}  // namespace vt::gateway
