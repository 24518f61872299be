// The JSON records of the object-storage provisioning API, as the client sends and receives
// them and as the endpoints pass them on. Encoding leaves out the members marked "omitted"
// when they are empty, false, 0 or absent; times are always written (the zero time too).
// Decoding matches member names without regard to case, ignores unknown members and fails on a
// member of the wrong type. Plain values; thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/time.h"

namespace vt::objectstorage {

struct BucketQuota {
  bool enabled = false;
  int64_t max_size = 0;     // omitted
  int64_t max_objects = 0;  // omitted
};

struct ProvisionRequest {
  std::string app_id, bucket_name;
  std::string region;                       // omitted
  std::optional<BucketQuota> quota;         // omitted when absent
  std::map<std::string, std::string> tags;  // omitted
  std::optional<bool> versioning;           // omitted when absent; false is sent
  bool generate_credentials = false;        // omitted
  int64_t ttl_hours = 0;                    // omitted
};

struct DeprovisionRequest {
  std::string app_id, bucket_name;
  bool force = false;  // omitted
};

struct GenerateCredentialsRequest {
  std::string app_id, bucket_name;
  int64_t ttl_hours = 0;  // omitted
};

struct AppCredentials {
  std::string access_key_id, secret_access_key;
  std::string session_token;  // omitted
  base::Time expires_at;
  std::string scope, bucket_name;
  base::Time created_at;
};

struct ProvisionResponse {
  bool success = false;
  std::string bucket_name, app_id, region;
  base::Time created_at;
  std::optional<AppCredentials> credentials;  // omitted when absent
  std::string message;                        // omitted
};

struct DeprovisionResponse {
  bool success = false;
  std::string bucket_name, app_id;
  base::Time deleted_at;
  std::string message;  // omitted
};

struct GenerateCredentialsResponse {
  bool success = false;
  AppCredentials credentials;
  std::string message;  // omitted
};

struct UsageReport {
  std::string app_id, bucket_name;
  int64_t storage_used_bytes = 0, object_count = 0;
  int64_t quota_limit_bytes = 0;  // omitted
  double quota_used_percent = 0;  // omitted
  base::Time last_modified, report_time;
};

struct ServiceState {
  std::string name, status;
  std::string version, uptime;  // omitted
  base::Time last_check;
  std::string message;  // omitted
};

struct HealthStatus {
  std::string status;
  std::string version, node_id, region;  // omitted
  base::Time timestamp;
  std::string uptime;                                     // omitted
  std::optional<base::Json> storage, network, resources;  // free-form; omitted when absent
  std::vector<ServiceState> services;                     // omitted
};

base::Json ToJSON(const BucketQuota& v);
base::Json ToJSON(const ProvisionRequest& v);
base::Json ToJSON(const DeprovisionRequest& v);
base::Json ToJSON(const GenerateCredentialsRequest& v);
base::Json ToJSON(const AppCredentials& v);
base::Json ToJSON(const ProvisionResponse& v);
base::Json ToJSON(const DeprovisionResponse& v);
base::Json ToJSON(const GenerateCredentialsResponse& v);
base::Json ToJSON(const UsageReport& v);
base::Json ToJSON(const HealthStatus& v);
base::Json ToJSON(const ServiceState& v);

// Each fails with InvalidArgument naming the member when the value is not an object or a
// member has the wrong type. A JSON null reads as the empty record.
base::Status FromJSON(const base::Json& j, BucketQuota* out);
base::Status FromJSON(const base::Json& j, AppCredentials* out);
base::Status FromJSON(const base::Json& j, ServiceState* out);
base::Status FromJSON(const base::Json& j, ProvisionRequest* out);
base::Status FromJSON(const base::Json& j, DeprovisionRequest* out);
base::Status FromJSON(const base::Json& j, GenerateCredentialsRequest* out);
base::Status FromJSON(const base::Json& j, ProvisionResponse* out);
base::Status FromJSON(const base::Json& j, DeprovisionResponse* out);
base::Status FromJSON(const base::Json& j, GenerateCredentialsResponse* out);
base::Status FromJSON(const base::Json& j, UsageReport* out);
base::Status FromJSON(const base::Json& j, HealthStatus* out);

}  // namespace vt::objectstorage
