// Client of the mesh coordinator's ingress API: lists, creates, updates and deletes the ingress
// services that point at this node, derives a stable service name per stack route, and probes
// whether its API token carries the permissions that publishing needs. A Client is immutable
// once built and safe to share between threads; each call is independent and never retried.
// Requests go through a Transport (the node's HTTP client by default; tests pass a fake).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/time.h"

namespace vt::meshingress {

inline constexpr std::string_view kDefaultServicePrefix = "Morvek Vantrell";
inline constexpr std::chrono::seconds kRequestTimeout{15};
inline constexpr std::string_view kProbeServiceID = "__morvek_vantrell_authz_probe__";

// What bounds one call: an optional deadline and a cancellation token. A default Call has
// neither, so only the per-request limit of 15 seconds applies.
struct Call {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::stop_token stop;
  static Call WithTimeout(std::chrono::milliseconds d, std::stop_token stop = {}) {
    return {std::chrono::steady_clock::now() + d, std::move(stop)};
  }
};

// One HTTP exchange as the transport sees it.
struct Request {
  std::string method;
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
};
struct Response {
  int status = 0;
  std::string body;  // at most the first `max_body` bytes the transport was asked for
};

// The most of an error reply's body (a status outside 200 to 299) that is read.
inline constexpr size_t kErrorBodyBytes = 4096;

class Transport {
 public:
  virtual ~Transport() = default;
  // Sends `req` and reads at most `max_body` bytes of the reply (kErrorBodyBytes at most of an
  // error reply); the rest is never read. An error means no response: a transport failure,
  // the deadline or the 15-second limit passed, or a cancellation.
  virtual base::Result<Response> Do(const Request& req, const Call& call,
                                    size_t max_body) const = 0;
};

struct PublishSpec {
  std::string name;
  std::string public_host;
  std::string path;
  int target_port = 0;
  std::string upstream_protocol;  // "http" or "https"
};

struct ServiceTarget {
  std::string type;
  std::string peer_id;
  std::string ip;
  std::string host;
  std::string mesh_address_family;
  int port = 0;
  std::string local_forward;
};

// One ingress service as the coordinator returns it.
struct Service {
  std::string id;
  std::string name;
  std::string public_host;
  std::string path;
  ServiceTarget target;
};

struct PermissionCheck {
  std::string scope;
  std::string method;
  std::string path;  // the API path, without the base URL
  int status_code = 0;
  bool reachable = false;
  bool authorized = false;
  std::string message;
};

struct CheckResult {
  bool ready = false;
  bool reachable = false;
  bool authorized = false;
  base::Time checked_at;
  std::vector<std::string> required_scopes;
  std::vector<PermissionCheck> checks;
  std::string message;
};
base::Json ToJSON(const CheckResult& r);

// A reply outside 200..299.
struct HTTPError {
  std::string method;
  std::string path;
  int status_code = 0;
  std::string message;
  // "mesh ingress %s %s failed (%d): %s"; the reason phrase of the code when `message` is empty.
  std::string Text() const;
};

class Client {
 public:
  // Errors (InvalidArgument): "coordinator URL, API token, and peer ID are required",
  // "coordinator URL must be an absolute URL", "coordinator URL must use http or https", and
  // "coordinator URL must use https unless its host is a loopback address". A null `transport`
  // means NewHTTPTransport(insecure_tls) (http_transport.h).
  static base::Result<std::shared_ptr<const Client>> New(
      std::string_view coordinator_url, std::string_view api_token, std::string_view peer_id,
      std::string_view address_family, std::string_view service_prefix, bool insecure_tls,
      std::shared_ptr<const Transport> transport = nullptr);

  // The prefix, the stack, the domain and the path (unless it is "/"), blanks dropped, joined
  // by single spaces and cut to 200 bytes.
  std::string ServiceName(std::string_view stack, std::string_view domain,
                          std::string_view path) const;
  // Creates the service, or updates the one of the same name; refuses a host and path owned by
  // a service of another name.
  base::Result<Service> Publish(const Call& call, const PublishSpec& spec) const;
  // Deletes the service of that name; success when there is none.
  base::Status Unpublish(const Call& call, std::string_view name) const;
  // Probes the read, write and delete permissions; failures are inside the result.
  CheckResult Check(const Call& call) const;

  const std::string& peer_id() const { return peer_id_; }
  const std::string& address_family() const { return address_family_; }
  const std::string& service_prefix() const { return prefix_; }

 private:
  Client() = default;
  std::string URL(std::string_view api_path) const;
  base::Result<Request> NewRequest(std::string_view method, std::string_view api_path,
                                   const base::Json* body) const;
  // Sends a request and decodes a 2xx reply into `result` when given (not for 204).
  base::Status Do(const Call& call, std::string_view method, std::string_view api_path,
                  const base::Json* body, base::Json* result) const;
  base::Result<std::vector<Service>> ListServices(const Call& call) const;
  PermissionCheck Probe(const Call& call, std::string_view scope, std::string_view method,
                        std::string_view api_path, const base::Json* body,
                        bool (*rule)(int status)) const;

  std::string base_;   // scheme://authority/path without trailing "/"
  std::string query_;  // the base URL's query with its "?", or empty
  std::string token_;
  std::string peer_id_;
  std::string address_family_;
  std::string prefix_;
  std::shared_ptr<const Transport> transport_;
};

// Helpers of the wire format (exposed for tests).
std::string NormalizeAddressFamily(std::string_view s);
std::string NormalizeProtocol(std::string_view s);
std::string NormalizePath(std::string_view s);
std::vector<std::string> CompactStrings(const std::vector<std::string>& in);
// The error text of a reply body: "error.message", "error" as text, "message", else the body.
std::string DecodeErrorMessage(std::string_view body);
// True for "localhost", 127.0.0.0/8 and ::1 (brackets allowed).
bool IsLoopbackHost(std::string_view host);

}  // namespace vt::meshingress
