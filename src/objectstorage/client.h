// Client of the object-storage provisioning API: JSON over HTTP(S) with HTTP Basic
// authentication, one time limit per request for the whole exchange, never retried. Built once
// from the configured endpoint and service credentials and never changed, so any number of
// threads may use it at once. The secret key never enters a message or a log line.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "base/time.h"
#include "objectstorage/records.h"

namespace vt::objectstorage {

// A failed call: either the service answered outside 200..299 (upstream_status holds its
// status; the text is "object storage API returned <status>[: <message>]"), or it could not be
// reached or read (upstream_status 0).
struct CallError {
  int upstream_status = 0;
  std::string message;
  bool upstream() const { return upstream_status != 0; }
};

template <typename T>
class Call {
 public:
  Call(T v) : value_(std::move(v)) {}          // NOLINT
  Call(CallError e) : error_(std::move(e)) {}  // NOLINT
  explicit operator bool() const { return value_.has_value(); }
  T& operator*() { return *value_; }
  T* operator->() { return &*value_; }
  const CallError& error() const { return *error_; }

 private:
  std::optional<T> value_;
  std::optional<CallError> error_;
};
struct Done {};

// The text of an upstream error: "object storage API returned 409: bucket exists".
std::string UpstreamText(int status, std::string_view message);
// The message of an error reply: its "message" text, else its "error" text or "error.message",
// else the trimmed body (up to 1 MiB), else `status_line`.
std::string UpstreamMessage(std::string_view body, std::string_view status_line);

class Client {
 public:
  // Errors: "object storage endpoint is required", "parse object storage endpoint: ...",
  // "object storage endpoint must use http or https", "object storage endpoint must include a
  // host", "object storage endpoint must use https unless its host is a loopback address",
  // "object storage service credentials are required". A time limit of zero or less is 10 s.
  static base::Result<std::unique_ptr<Client>> New(std::string_view endpoint,
                                                   std::string_view access_key,
                                                   std::string_view secret_key,
                                                   base::Duration timeout = {});

  // scheme://host[:port]/path without trailing "/".
  const std::string& Endpoint() const { return base_; }
  // The request URL of an API path ("/v1/provision/bucket", may hold "?query").
  std::string BuildURL(std::string_view api_path) const;

  // `deadline`, when shorter than the client's limit, bounds this one call.
  Call<HealthStatus> Health(std::optional<base::Duration> deadline = std::nullopt) const;
  Call<ProvisionResponse> ProvisionBucket(const ProvisionRequest& req) const;
  Call<DeprovisionResponse> DeprovisionBucket(const DeprovisionRequest& req) const;
  Call<UsageReport> Usage(std::string_view bucket, std::string_view app_id) const;
  Call<Done> SetQuota(std::string_view bucket, const BucketQuota& quota) const;
  Call<GenerateCredentialsResponse> GenerateCredentials(
      const GenerateCredentialsRequest& req) const;
  Call<Done> RevokeCredentials(std::string_view access_key) const;

 private:
  Client(std::string base, std::string authorization, base::Duration timeout)
      : base_(std::move(base)), authorization_(std::move(authorization)), timeout_(timeout) {}

  struct Raw {
    long status = 0;
    std::string body;
  };
  // One exchange. A reply outside 2xx becomes the upstream error; `want_body` decodes nothing
  // when false.
  Call<Raw> Do(std::string_view method, std::string_view api_path, const base::Json* body,
               base::Duration timeout) const;
  template <typename T>
  Call<T> DoDecode(std::string_view method, std::string_view api_path, const base::Json* body,
                   base::Duration timeout) const;

  const std::string base_;
  const std::string authorization_;  // "Basic ..." (holds the secret)
  const base::Duration timeout_;
};

}  // namespace vt::objectstorage
