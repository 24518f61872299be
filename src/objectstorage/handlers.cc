/*
 * Serves the node's object-storage routes by passing each request on to the provisioning client. A
 * handler that changes something or reads usage first makes sure there is a client, then checks
 * its input, makes one client call, and turns a failure into an HTTP error through
 * SendObjectStorageError. Changes are recorded in the audit log after the service has accepted
 * them and before the reply is sent. The status route differs: it answers 200 even with no client
 * or a failing service, and puts the state in the body.
 */
#include "objectstorage/handlers.h"

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "http/send.h"

namespace vt::objectstorage {
namespace {

constexpr std::string_view kInvalidBody = "invalid request body";
constexpr std::string_view kIDsRequired = "app_id and bucket_name are required";

void BadRequest(http::ResponseWriter& w, std::string_view message) {
  http::SendError(w, 400, "BAD_REQUEST", message);
}

// False (after answering 503) when the node has no client.
bool HaveClient(const Client* client, http::ResponseWriter& w) {
  if (client != nullptr) return true;
  http::SendError(w, 503, "INTERNAL_ERROR", "object storage integration is not configured");
  return false;
}

// Unread body, bad JSON and wrong fields all give the same false, so the client sees one general
// message for the three. The body's own status comes first, so a body that failed to arrive is
// never parsed.
template <typename T>
bool DecodeBody(const http::Request& r, T* out) {
  if (!r.body_status) return false;
  auto doc = base::ParseJSON(r.body);
  if (!doc) return false;
  return static_cast<bool>(FromJSON(*doc, out));
}

// Replies carrying issued credentials: no cache may keep them.
void SendSecret(http::ResponseWriter& w, int status, const base::Json& data) {
  // Set before SendJSON, which sends the reply and its headers.
  w.header().Set("Cache-Control", "no-store");
  http::SendJSON(w, status, data);
}

std::string Trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

}  // namespace

// Maps a failed call to the node's own reply without passing on the service's text. For example
// 403 gives 502, 409 gives 400, 500 gives 502, and status 0, where no usable answer came, gives
// 502 as unavailable.
void SendObjectStorageError(http::ResponseWriter& w, const CallError& err) {
  // Must come before the 4xx test below: these two concern the node's service credentials, not the
  // user's request, so a 400 would blame the wrong side.
  if (err.upstream_status == 401 || err.upstream_status == 403) {
    return http::SendError(w, 502, "INTERNAL_ERROR",
                           "object storage service credentials were rejected");
  }
  if (err.upstream_status >= 400 && err.upstream_status <= 499) {
    return BadRequest(w, "object storage rejected the request");
  }
  if (err.upstream()) {
    return http::SendError(w, 502, "INTERNAL_ERROR", "object storage request failed");
  }
  http::SendError(w, 502, "INTERNAL_ERROR", "object storage API is unavailable");
}

// An unconfigured or unreachable service is a state to show here, not an error, so a caller has to
// read "status" rather than the HTTP code.
void Handler::HandleStatus(http::ResponseWriter& w, http::Request&) {
  base::Json data;  // members in alphabetical order
  if (client_ == nullptr) {
    data["configured"] = false;
    data["message"] = "MorvekOS object storage integration is not configured";
    data["status"] = "disabled";
    return http::SendJSON(w, 200, data);
  }
  // Called without a deadline, so a service that hangs holds this reply for up to the client's
  // whole time limit.
  auto health = client_->Health();
  data["configured"] = true;
  data["endpoint"] = client_->Endpoint();
  if (!health) {
    data["message"] = "MorvekOS object storage API is unreachable or rejected the health request";
    data["status"] = "degraded";
  } else {
    data["health"] = ToJSON(*health);
    // The service's own word is passed through unchanged, so values other than "disabled" and
    // "degraded" can appear.
    data["status"] = health->status;
  }
  http::SendJSON(w, 200, data);
}

void Handler::HandleProvision(http::ResponseWriter& w, http::Request& r) {
  if (!HaveClient(client_, w)) return;
  ProvisionRequest req;
  if (!DecodeBody(r, &req)) return BadRequest(w, kInvalidBody);
  if (req.app_id.empty() || req.bucket_name.empty()) return BadRequest(w, kIDsRequired);
  auto reply = client_->ProvisionBucket(req);
  if (!reply) return SendObjectStorageError(w, reply.error());
  // Reached only after the service accepted the change; a refused or failed request leaves no
  // audit entry from this handler.
  audit_.Record(r, "object_storage_bucket_provision", "bucket:" + req.bucket_name, "ok",
                "object storage bucket provisioned");
  SendSecret(w, 201, ToJSON(*reply));
}

// Takes its ids from a JSON body although the method is DELETE, which is why its route is
// registered as kMutationJSON.
void Handler::HandleDeprovision(http::ResponseWriter& w, http::Request& r) {
  if (!HaveClient(client_, w)) return;
  DeprovisionRequest req;
  if (!DecodeBody(r, &req)) return BadRequest(w, kInvalidBody);
  if (req.app_id.empty() || req.bucket_name.empty()) return BadRequest(w, kIDsRequired);
  auto reply = client_->DeprovisionBucket(req);
  if (!reply) return SendObjectStorageError(w, reply.error());
  audit_.Record(r, "object_storage_bucket_deprovision", "bucket:" + req.bucket_name, "ok",
                "object storage bucket deprovisioned");
  http::SendJSON(w, 200, ToJSON(*reply));
}

// Stricter than Client::Usage, which would leave an empty app_id out of its query; here both
// values are required, and blanks alone count as empty.
void Handler::HandleUsage(http::ResponseWriter& w, http::Request& r) {
  if (!HaveClient(client_, w)) return;
  const std::string bucket = Trimmed(r.PathValue("bucket"));
  const std::string app_id = Trimmed(r.Query("app_id"));
  if (bucket.empty() || app_id.empty()) {
    return BadRequest(w, "bucket path value and app_id query parameter are required");
  }
  auto reply = client_->Usage(bucket, app_id);
  if (!reply) return SendObjectStorageError(w, reply.error());
  http::SendJSON(w, 200, ToJSON(*reply));
}

void Handler::HandleSetQuota(http::ResponseWriter& w, http::Request& r) {
  if (!HaveClient(client_, w)) return;
  const std::string bucket = Trimmed(r.PathValue("bucket"));
  if (bucket.empty()) return BadRequest(w, "bucket path value is required");
  BucketQuota quota;
  if (!DecodeBody(r, &quota)) return BadRequest(w, kInvalidBody);
  // A quota must be switched on and have at least one positive limit: max_size 0 with max_objects
  // 100 passes, both at 0 do not. A quota with enabled false is refused, so this route cannot turn
  // one off.
  if (!quota.enabled || (quota.max_size <= 0 && quota.max_objects <= 0)) {
    return BadRequest(w, "enabled quota with max_size or max_objects is required");
  }
  auto reply = client_->SetQuota(bucket, quota);
  if (!reply) return SendObjectStorageError(w, reply.error());
  audit_.Record(r, "object_storage_quota_update", "bucket:" + bucket, "ok",
                "object storage quota updated");
  http::SendJSON(w, 200, base::Json{{"status", "updated"}});
}

void Handler::HandleGenerateCredentials(http::ResponseWriter& w, http::Request& r) {
  if (!HaveClient(client_, w)) return;
  GenerateCredentialsRequest req;
  if (!DecodeBody(r, &req)) return BadRequest(w, kInvalidBody);
  if (req.app_id.empty() || req.bucket_name.empty()) return BadRequest(w, kIDsRequired);
  auto reply = client_->GenerateCredentials(req);
  if (!reply) return SendObjectStorageError(w, reply.error());
  audit_.Record(r, "object_storage_credentials_create", "bucket:" + req.bucket_name, "ok",
                "object storage app credentials created");
  // The reply holds the new credentials, hence SendSecret; the audit entry above names only the
  // bucket.
  SendSecret(w, 201, ToJSON(*reply));
}

void Handler::HandleRevokeCredentials(http::ResponseWriter& w, http::Request& r) {
  if (!HaveClient(client_, w)) return;
  const std::string key = Trimmed(r.PathValue("accessKey"));
  if (key.empty()) return BadRequest(w, "access key path value is required");
  auto reply = client_->RevokeCredentials(key);
  if (!reply) return SendObjectStorageError(w, reply.error());
  // Names the access key from the path; the secret that belongs to it plays no part in this
  // request.
  audit_.Record(r, "object_storage_credentials_revoke", "credential:" + key, "ok",
                "object storage app credentials revoked");
  http::SendJSON(w, 200, base::Json{{"status", "revoked"}});
}

// The registered functions hold a reference to the handler, not a copy, so it must outlive the
// routes.
void RegisterRoutes(module::RouteRegistrar& routes, Handler& h) {
  using module::ChainKind;
  // Captures the member pointer by value, because the parameter is gone once bind returns.
  auto bind = [&h](void (Handler::*method)(http::ResponseWriter&, http::Request&)) {
    return [&h, method](http::ResponseWriter& w, http::Request& r) { (h.*method)(w, r); };
  };
  routes.Add("GET /api/v1/storage/tq3/status", ChainKind::kViewer, "view_storage",
             bind(&Handler::HandleStatus));
  routes.Add("POST /api/v1/storage/tq3/buckets", ChainKind::kMutationJSON, "manage_storage",
             bind(&Handler::HandleProvision));
  routes.Add("DELETE /api/v1/storage/tq3/buckets", ChainKind::kMutationJSON, "manage_storage",
             bind(&Handler::HandleDeprovision));
  // The name in braces must match the one the handler gives to PathValue, here "bucket"; otherwise
  // the handler would not find its value.
  routes.Add("GET /api/v1/storage/tq3/buckets/{bucket}/usage", ChainKind::kViewer, "view_storage",
             bind(&Handler::HandleUsage));
  routes.Add("PUT /api/v1/storage/tq3/buckets/{bucket}/quota", ChainKind::kMutationJSON,
             "manage_storage", bind(&Handler::HandleSetQuota));
  routes.Add("POST /api/v1/storage/tq3/credentials", ChainKind::kMutationJSON, "manage_storage",
             bind(&Handler::HandleGenerateCredentials));
  // Registered as kMutation, unlike the other changing routes, because its handler reads the path
  // alone and decodes no JSON body.
  routes.Add("DELETE /api/v1/storage/tq3/credentials/{accessKey}", ChainKind::kMutation,
             "manage_storage", bind(&Handler::HandleRevokeCredentials));
}

}  // namespace vt::objectstorage
