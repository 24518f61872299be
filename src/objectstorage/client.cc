/*
 * Turns each provisioning call into one HTTP exchange and its reply into a typed record or a
 * CallError. New checks the endpoint and credentials once and fixes the base URL, the
 * Authorization value and the time limit, which later calls only read. The public calls build a
 * JSON body or an escaped path and pass it to DoDecode, or straight to Do when the reply's content
 * does not matter. Do sends the request and sorts out failures by status, and DoDecode adds the
 * parsing of a good reply.
 */
#include "objectstorage/client.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "http/client.h"
#include "http/query.h"
#include "text/url.h"

namespace vt::objectstorage {
namespace {

constexpr auto kDefaultTimeout = std::chrono::seconds(10);
// Applied twice: Fetch gets it as the limit for error bodies, and UpstreamMessage cuts at it again
// for a caller that passes a body from elsewhere.
constexpr size_t kMaxErrorBody = 1 << 20;
// Far above any reply of the provisioning API.
constexpr size_t kMaxReplyBody = 16 << 20;

// Judges the text alone, without a name lookup: a name other than localhost is refused even if it
// resolves to 127.0.0.1. The host is taken by value because an IPv6 literal loses its brackets
// here, "[::1]" becoming the "::1" that inet_pton accepts.
bool IsLoopbackHost(std::string host) {
  if (base::EqualFoldAscii(host, "localhost")) return true;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

}  // namespace

std::string UpstreamText(int status, std::string_view message) {
  if (message.empty()) return fmt::format("object storage API returned {}", status);
  return fmt::format("object storage API returned {}: {}", status, message);
}

// Candidates run from weakest to strongest, each overwriting the one before: the body text, then
// "error", then the top-level "message". A field that is empty or not a string overwrites nothing.
std::string UpstreamMessage(std::string_view body, std::string_view status_line) {
  // A JSON object cut short here no longer parses, so its raw start becomes the message.
  body = body.substr(0, kMaxErrorBody);
  std::string message(base::TrimSpace(body));
  if (auto doc = base::ParseJSON(body); doc && doc->is_object()) {
    if (auto it = doc->find("error"); it != doc->end()) {
      if (it->is_object()) {
        auto m = it->find("message");
        if (m != it->end() && m->is_string() && !m->get_ref<const std::string&>().empty()) {
          message = m->get<std::string>();
        }
      } else if (it->is_string() && !it->get_ref<const std::string&>().empty()) {
        message = it->get<std::string>();
      }
    }
    if (auto m = doc->find("message");
        m != doc->end() && m->is_string() && !m->get_ref<const std::string&>().empty()) {
      message = m->get<std::string>();
    }
  }
  if (message.empty()) message = std::string(status_line);
  return message;
}

// The checks run in a fixed order and the first failure is the one reported, so an endpoint error
// hides a missing credential.
base::Result<std::unique_ptr<Client>> Client::New(std::string_view endpoint_in,
                                                  std::string_view access_key_in,
                                                  std::string_view secret_key_in,
                                                  base::Duration timeout) {
  const std::string endpoint(base::TrimSpace(endpoint_in));
  if (endpoint.empty()) return base::InvalidArgument("object storage endpoint is required");
  const size_t sep = endpoint.find("://");
  const std::string scheme =
      base::AsciiLower(sep == std::string::npos ? "" : endpoint.substr(0, sep));
  if (scheme != "http" && scheme != "https") {
    return base::InvalidArgument("object storage endpoint must use http or https");
  }
  auto url = text::ParseURL(endpoint);
  if (!url) return base::Wrap(url.error(), "parse object storage endpoint");
  const std::string host = url->host;
  if (host.empty()) return base::InvalidArgument("object storage endpoint must include a host");
  // Service credentials travel in every request: only a loopback service may be reached
  // without TLS.
  if (scheme != "https" && !IsLoopbackHost(host)) {
    return base::InvalidArgument(
        "object storage endpoint must use https unless its host is a loopback address");
  }
  const std::string access(base::TrimSpace(access_key_in));
  const std::string secret(base::TrimSpace(secret_key_in));
  if (access.empty() || secret.empty()) {
    return base::InvalidArgument("object storage service credentials are required");
  }
  // BuildURL puts its own "/" between base and path, so trailing ones go: "/base//" becomes
  // "/base" and "/" becomes empty.
  std::string path = url->path;
  while (!path.empty() && path.back() == '/') path.pop_back();
  const std::string& port = url->port;
  // Only scheme, host, port and path are put back together, which is how a query on the configured
  // endpoint gets dropped.
  std::string base = scheme + "://" + host + (port.empty() ? "" : ":" + port) + path;
  if (timeout <= base::Duration::zero()) timeout = kDefaultTimeout;
  // The constructor is private, out of reach of std::make_unique, hence the plain new.
  return std::unique_ptr<Client>(
      new Client(std::move(base), "Basic " + base::Base64Encode(access + ":" + secret), timeout));
}

// The query is split off first, so only the path loses its leading slashes and exactly one "/"
// joins it to the base. A "?" with nothing after it is dropped.
std::string Client::BuildURL(std::string_view api_path) const {
  std::string_view path = api_path, query;
  if (size_t q = api_path.find('?'); q != std::string_view::npos) {
    path = api_path.substr(0, q);
    query = api_path.substr(q + 1);
  }
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  std::string out = base_ + "/" + std::string(path);
  if (!query.empty()) out += "?" + std::string(query);
  return out;
}

// A CallError from here has status 0 unless the service itself answered; callers tell the two
// apart through upstream().
Call<Client::Raw> Client::Do(std::string_view method, std::string_view api_path,
                             const base::Json* body, base::Duration timeout) const {
  std::string payload;
  if (body != nullptr) {
    auto text = base::WriteJSON(*body);
    if (!text) return CallError{0, "marshal object storage request: " + text.error().message()};
    payload = std::move(*text);
  }
  const std::string url = BuildURL(api_path);
  const std::string method_text(method);
  http::ClientRequest req{.method = method_text, .url = url};
  req.headers.push_back("Accept: application/json");
  if (body != nullptr) {
    req.headers.push_back("Content-Type: application/json");
    req.body = std::move(payload);
  }
  req.headers.push_back("Authorization: " + authorization_);
  const http::ClientReply reply =
      http::Fetch(req, {.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(timeout),
                        .max_body = kMaxReplyBody,
                        .fail_over_cap = true,
                        .max_error_body = kMaxErrorBody});
  if (!reply.ok()) {
    const std::string why =
        reply.failure == http::ClientReply::Failure::kTooLarge ? "reply too large" : reply.error;
    // The URL may appear in this text because the credentials travel in a header, not in the URL.
    return CallError{0, fmt::format("call object storage API: {} {}: {}", method_text, url, why)};
  }
  const long status = reply.status;
  // A redirect status that reaches this point is an error too: 302 becomes a CallError with
  // upstream_status 302.
  if (status < 200 || status > 299) {
    const int code = int(status);
    return CallError{code, UpstreamText(code, UpstreamMessage(reply.body, reply.status_line))};
  }
  return Raw{status, reply.body};
}

// Decode failures carry status 0 although the service replied with 2xx, so upstream() is false for
// them and the request may already have taken effect.
template <typename T>
Call<T> Client::DoDecode(std::string_view method, std::string_view api_path, const base::Json* body,
                         base::Duration timeout) const {
  auto raw = Do(method, api_path, body, timeout);
  if (!raw) return raw.error();
  T out;
  // 204 means no content, so this must come before the parsing, where an empty body is an error.
  if (raw->status == 204) return out;
  auto doc = base::ParseJSON(raw->body);
  if (!doc) return CallError{0, "decode object storage response: " + doc.error().message()};
  // Tells a blank body from a literal null: the blank one fails here, while null goes on to
  // FromJSON, which decides.
  if (doc->is_null() && base::TrimSpace(raw->body).empty()) {
    return CallError{0, "decode object storage response: empty body"};
  }
  if (auto st = FromJSON(*doc, &out); !st) {
    return CallError{0, "decode object storage response: " + st.error().message()};
  }
  return out;
}

// The shorter limit wins: with a client limit of 10 s, a deadline of 2 s gives 2 s and one of 30 s
// still gives 10 s.
Call<HealthStatus> Client::Health(std::optional<base::Duration> deadline) const {
  const base::Duration t = deadline && *deadline < timeout_ ? *deadline : timeout_;
  return DoDecode<HealthStatus>("GET", "/v1/vantrell/health/status", nullptr, t);
}

Call<ProvisionResponse> Client::ProvisionBucket(const ProvisionRequest& req) const {
  const base::Json body = ToJSON(req);
  return DoDecode<ProvisionResponse>("POST", "/v1/provision/bucket", &body, timeout_);
}

Call<DeprovisionResponse> Client::DeprovisionBucket(const DeprovisionRequest& req) const {
  const base::Json body = ToJSON(req);
  return DoDecode<DeprovisionResponse>("DELETE", "/v1/provision/bucket", &body, timeout_);
}

// The bucket is escaped so that it stays one path segment: "my bucket/x" becomes
// "my%20bucket%2Fx". An empty app_id leaves the query out altogether.
Call<UsageReport> Client::Usage(std::string_view bucket, std::string_view app_id) const {
  std::string path = "/v1/provision/usage/" + http::PathEscape(bucket);
  if (!app_id.empty()) path += "?app_id=" + http::QueryEscape(app_id);
  return DoDecode<UsageReport>("GET", path, nullptr, timeout_);
}

// Goes through Do, not DoDecode: any 2xx status is success, and the reply's body is ignored.
Call<Done> Client::SetQuota(std::string_view bucket, const BucketQuota& quota) const {
  const base::Json body = ToJSON(quota);
  auto raw = Do("PUT", "/v1/provision/quota/" + http::PathEscape(bucket), &body, timeout_);
  if (!raw) return raw.error();
  return Done{};
}

Call<GenerateCredentialsResponse> Client::GenerateCredentials(
    const GenerateCredentialsRequest& req) const {
  const base::Json body = ToJSON(req);
  return DoDecode<GenerateCredentialsResponse>("POST", "/v1/provision/credentials", &body,
                                               timeout_);
}

// As in SetQuota, the status alone decides.
Call<Done> Client::RevokeCredentials(std::string_view access_key) const {
  auto raw =
      Do("DELETE", "/v1/provision/credentials/" + http::PathEscape(access_key), nullptr, timeout_);
  if (!raw) return raw.error();
  return Done{};
}

}  // namespace vt::objectstorage
