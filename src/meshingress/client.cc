/*
 * Publishes the HTTP services of one mesh peer through a coordinator's JSON API and checks that an
 * API token has the rights for it. Client::New validates and normalizes the settings once; the
 * client is then handed out as const, and its methods share just those settings and the transport.
 * Publish and Unpublish first list the services to find an id by name, then write through Do,
 * which sends the request and maps the reply's status to an error code. Check uses Probe instead
 * of Do, because there a 400 or a 404 can be the wanted answer.
 */
#include "meshingress/client.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "http/status.h"
#include "meshingress/http_transport.h"
#include "text/url.h"

namespace vt::meshingress {
namespace {

using base::Json;

constexpr std::string_view kServicesPath = "/v1/ingress/services";
// The limit for a whole reply, 16 << 20 = 16,777,216 bytes (16 MiB); a service list has to fit in
// it.
constexpr size_t kReplyBodyBytes = 16 << 20;
// Counted in bytes, not characters; ServiceName cuts longer names.
constexpr size_t kMaxServiceName = 200;

// Built once, at the first call, and shared by reference afterwards. Check probes the same three
// scopes with literals of its own, so a scope added here needs a probe there too.
const std::vector<std::string>& RequiredScopes() {
  static const std::vector<std::string> scopes = {"ingress:read", "ingress:write",
                                                  "ingress:delete"};
  return scopes;
}

base::Error Invalid(std::string m) { return base::InvalidArgument(std::move(m)); }

// A missing key and a value of another type both give an empty string, so {"id": 7} reads as an
// empty id rather than as an error.
std::string Text(const Json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Lenient: a target that is not an object gives the default target, and a port that is not an
// integer leaves the default port.
ServiceTarget TargetFromJSON(const Json& j) {
  ServiceTarget t;
  if (!j.is_object()) return t;
  t.type = Text(j, "type");
  t.peer_id = Text(j, "peer_id");
  t.ip = Text(j, "ip");
  t.host = Text(j, "host");
  t.mesh_address_family = Text(j, "mesh_address_family");
  if (auto it = j.find("port"); it != j.end() && it->is_number_integer()) {
    t.port = it->get<int>();
  }
  t.local_forward = Text(j, "local_forward");
  return t;
}

// Stricter than the target: an entry that is not an object is an error, which ListServices passes
// on for the whole list.
base::Result<Service> ServiceFromJSON(const Json& j) {
  if (!j.is_object()) return Invalid("decode mesh ingress response: not an object");
  Service s;
  s.id = Text(j, "id");
  s.name = Text(j, "name");
  s.public_host = Text(j, "public_host");
  s.path = Text(j, "path");
  if (auto it = j.find("target"); it != j.end()) s.target = TargetFromJSON(*it);
  return s;
}

void PutIfSet(Json& obj, const char* key, const std::string& v) {
  if (!v.empty()) obj[key] = v;
}

// The same body serves creation (POST) and update (PUT), so an update also sends enabled,
// protection "none" and the header and redirect settings again, whatever the service had before.
// From Publish none of the optional values is empty: host and peer were checked, the others
// normalized.
Json ServiceRequest(const std::string& name, const std::string& protocol, const std::string& host,
                    const std::string& path, const std::string& peer, const std::string& family,
                    int port) {
  Json req = Json::object();
  req["name"] = name;
  req["mode"] = "http";
  PutIfSet(req, "upstream_protocol", protocol);
  PutIfSet(req, "public_host", host);
  PutIfSet(req, "path", path);
  req["path_match_type"] = "prefix";
  req["enabled"] = true;
  Json target = Json::object();
  target["type"] = "mesh_peer";
  PutIfSet(target, "peer_id", peer);
  PutIfSet(target, "mesh_address_family", family);
  target["port"] = port;
  req["target"] = std::move(target);
  req["protection"] = Json{{"mode", "none"}};
  req["pass_host_header"] = true;
  req["rewrite_redirects"] = false;
  return req;
}

// The text of a status line: "404 Not Found".
std::string StatusLine(int code) {
  return base::TrimSpace(fmt::format("{} {}", code, http::StatusText(code))).data();
}

std::string ErrorMessageOf(const Response& resp) {
  std::string m(base::TrimSpace(DecodeErrorMessage(resp.body)));
  return m.empty() ? StatusLine(resp.status) : m;
}

// One path segment, percent-encoded: every byte outside the unreserved set.
std::string EscapeSegment(std::string_view s) {
  std::string out;
  // The bytes must be unsigned: isalnum is undefined for negative values other than EOF, and the
  // hexadecimal form needs 0 to 255. "a/b" becomes "a%2Fb", so a slash in an id cannot start a new
  // path segment.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

}  // namespace

// " IPv6 " gives "ipv6"; an empty or unknown word such as "v4" gives "auto".
std::string NormalizeAddressFamily(std::string_view s) {
  std::string f = base::AsciiLower(base::TrimSpace(s));
  return f == "ipv4" || f == "ipv6" ? f : "auto";
}

// Whatever is not "https" after trimming and lowercasing becomes "http", the empty string
// included.
std::string NormalizeProtocol(std::string_view s) {
  return base::AsciiLower(base::TrimSpace(s)) == "https" ? "https" : "http";
}

// "" gives "/" and "api" gives "/api". A trailing slash stays, so "/api/" and "/api" count as
// different routes in Publish.
std::string NormalizePath(std::string_view s) {
  std::string p(base::TrimSpace(s));
  if (p.empty()) return "/";
  if (p[0] != '/') p.insert(p.begin(), '/');
  return p;
}

// Trims each string and drops the blank ones; order and duplicates are kept.
std::vector<std::string> CompactStrings(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  for (const auto& s : in) {
    std::string_view t = base::TrimSpace(s);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

// Looks for the message from the most specific place to the least: error.message, then error as a
// string, then the top-level message, and last the raw body. {"error": {"code": 1}, "message":
// "full"} gives "full", since the error object has no message of its own.
std::string DecodeErrorMessage(std::string_view body) {
  auto parsed = base::ParseJSON(body);
  if (parsed && parsed->is_object()) {
    const Json& j = *parsed;
    if (auto it = j.find("error"); it != j.end()) {
      if (it->is_object()) {
        if (std::string m = Text(*it, "message"); !m.empty()) return m;
      } else if (it->is_string() && !it->get<std::string>().empty()) {
        return it->get<std::string>();
      }
    }
    if (std::string m = Text(j, "message"); !m.empty()) return m;
  }
  return std::string(body);
}

// Decides whether New accepts plain http. No name is resolved: of names just "localhost" counts,
// and a short address form such as "127.1" does not, as inet_pton wants all four parts.
bool IsLoopbackHost(std::string_view host) {
  std::string h = base::AsciiLower(host);
  // inet_pton takes no brackets, so "[::1]" is tested as "::1".
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (h == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

// Gives for example "mesh ingress GET /v1/ingress/services failed (404): 404 Not Found". Do passes
// the status line when the reply holds no message; the fallback here serves an error built with a
// blank one.
std::string HTTPError::Text() const {
  std::string m(base::TrimSpace(message));
  if (m.empty()) m = std::string(http::StatusText(status_code));
  return fmt::format("mesh ingress {} {} failed ({}): {}", method, path, status_code, m);
}

Json ToJSON(const CheckResult& r) {
  // Made as an array up front, so a result without checks gives [] and not null.
  Json checks = Json::array();
  for (const PermissionCheck& c : r.checks) {
    checks.push_back(Json{{"scope", c.scope},
                          {"method", c.method},
                          {"path", c.path},
                          {"status_code", c.status_code},
                          {"reachable", c.reachable},
                          {"authorized", c.authorized},
                          {"message", c.message}});
  }
  Json out = Json::object();
  out["ready"] = r.ready;
  out["reachable"] = r.reachable;
  out["authorized"] = r.authorized;
  out["checked_at"] = base::TimeJSON(r.checked_at);
  out["required_scopes"] = r.required_scopes;
  out["checks"] = std::move(checks);
  out["message"] = r.message;
  return out;
}

// Makes no request: a wrong token or an unreachable coordinator shows at the first call or in
// Check.
base::Result<std::shared_ptr<const Client>> Client::New(
    std::string_view coordinator_url, std::string_view api_token, std::string_view peer_id,
    std::string_view address_family, std::string_view service_prefix, bool insecure_tls,
    std::shared_ptr<const Transport> transport) {
  const std::string url(base::TrimSpace(coordinator_url));
  const std::string token(base::TrimSpace(api_token));
  const std::string peer(base::TrimSpace(peer_id));
  if (url.empty() || token.empty() || peer.empty()) {
    return Invalid("coordinator URL, API token, and peer ID are required");
  }
  auto u = text::ParseURL(url);
  if (!u) {
    // An internal failure of the parser passes through unchanged; other parse failures get the
    // fixed message, the same one as a URL without scheme or host.
    if (u.error().Is(base::ErrorCode::kInternal)) return u.error();
    return Invalid("coordinator URL must be an absolute URL");
  }
  const std::string scheme = base::AsciiLower(u->scheme);
  const std::string& host = u->host;
  if (scheme.empty() || host.empty()) return Invalid("coordinator URL must be an absolute URL");
  if (scheme != "http" && scheme != "https") {
    return Invalid("coordinator URL must use http or https");
  }
  // The token travels in every request, so it crosses the network only inside TLS.
  if (scheme == "http" && !IsLoopbackHost(host)) {
    return Invalid("coordinator URL must use https unless its host is a loopback address");
  }

  std::shared_ptr<Client> c(new Client());
  std::string path = u->path;
  while (!path.empty() && path.back() == '/') path.pop_back();
  std::string user = u->user;
  if (!user.empty()) user += u->password.empty() ? "@" : ":" + u->password + "@";
  const std::string& port = u->port;
  c->base_ = scheme + "://" + user + host + (port.empty() ? "" : ":" + port) + path;
  if (!u->query.empty()) c->query_ = "?" + u->query;
  c->token_ = token;
  c->peer_id_ = peer;
  c->address_family_ = NormalizeAddressFamily(address_family);
  c->prefix_ = std::string(base::TrimSpace(service_prefix));
  if (c->prefix_.empty()) c->prefix_ = std::string(kDefaultServicePrefix);
  // With a transport given by the caller, insecure_tls has no effect.
  c->transport_ = transport ? std::move(transport) : NewHTTPTransport(insecure_tls);
  return std::shared_ptr<const Client>(std::move(c));
}

// The name is how Publish and Unpublish find a service again, so the same inputs must keep giving
// the same name; a change of the format would orphan services already published. With prefix "vt",
// stack "shop" and domain "shop.example", the path "/" gives "vt shop shop.example" and "api"
// gives "vt shop shop.example /api".
std::string Client::ServiceName(std::string_view stack, std::string_view domain,
                                std::string_view path) const {
  std::vector<std::string> parts = {prefix_, std::string(stack), std::string(domain)};
  if (std::string p = NormalizePath(path); p != "/") parts.push_back(p);
  std::string name = base::Join(CompactStrings(parts), " ");
  if (name.size() > kMaxServiceName) {
    name.resize(kMaxServiceName);
    // The cut may fall right after a separating space; trimmed again, the name equals the form
    // Publish sends and compares.
    name = std::string(base::TrimSpace(name));
  }
  return name;
}

std::string Client::URL(std::string_view api_path) const {
  return base_ + std::string(api_path) + query_;
}

base::Result<Request> Client::NewRequest(std::string_view method, std::string_view api_path,
                                         const Json* body) const {
  Request req;
  req.method = std::string(method);
  req.url = URL(api_path);
  req.headers = {{"Authorization", "Bearer " + token_},
                 {"Accept", "application/json"},
                 {"User-Agent", "morvek-vantrell"}};
  if (body != nullptr) {
    req.headers.emplace_back("Content-Type", "application/json");
    // dump() throws on a string that is not valid UTF-8; this turns it into an error before
    // anything is sent.
    try {
      req.body = body->dump();
    } catch (const std::exception& e) {
      return base::InvalidArgument(fmt::format("encode request: {}", e.what()));
    }
  }
  return req;
}

// On a 204 `*result` stays as the caller made it, so a fresh Json stays null. Callers that want a
// body must handle that: Publish takes null as success, while ListServices refuses it as not an
// array.
base::Status Client::Do(const Call& call, std::string_view method, std::string_view api_path,
                        const Json* body, Json* result) const {
  VT_ASSIGN_OR_RETURN(const Request req, NewRequest(method, api_path, body));
  auto resp = transport_->Do(req, call, kReplyBodyBytes);
  if (!resp) {
    return base::Error(base::ErrorCode::kUnavailable,
                       fmt::format("mesh ingress request failed: {}", resp.error().message()));
  }
  if (resp->status >= 200 && resp->status <= 299) {
    if (result == nullptr || resp->status == 204) return base::Ok();
    auto parsed = base::ParseJSON(resp->body);
    if (!parsed) {
      return base::Internal(
          fmt::format("decode mesh ingress response: {}", parsed.error().message()));
    }
    *result = std::move(*parsed);
    return base::Ok();
  }
  // Cut before decoding: a longer JSON body no longer parses then, and its beginning is used as
  // the raw message.
  if (resp->body.size() > kErrorBodyBytes) resp->body.resize(kErrorBodyBytes);
  const HTTPError err{std::string(method), std::string(api_path), resp->status,
                      ErrorMessageOf(*resp)};
  // The code for statuses not named below, such as 429 or 500, the same as for a failed
  // connection.
  base::ErrorCode code = base::ErrorCode::kUnavailable;
  if (resp->status == 401 || resp->status == 403) code = base::ErrorCode::kPermissionDenied;
  if (resp->status == 404) code = base::ErrorCode::kNotFound;
  if (resp->status == 400 || resp->status == 409 || resp->status == 422) {
    code = base::ErrorCode::kFailedPrecondition;
  }
  return base::Error(code, err.Text());
}

base::Result<std::vector<Service>> Client::ListServices(const Call& call) const {
  Json reply;
  VT_TRY(Do(call, "GET", kServicesPath, nullptr, &reply));
  if (!reply.is_array()) {
    return base::Internal("decode mesh ingress response: the service list is not an array");
  }
  std::vector<Service> out;
  for (const Json& item : reply) {
    // One undecodable entry fails the whole list, so Publish never decides on a list that lacks a
    // service silently.
    VT_ASSIGN_OR_RETURN(Service s, ServiceFromJSON(item));
    out.push_back(std::move(s));
  }
  return out;
}

// Creates the service or, when one of that name exists, updates it under its id. The input is
// checked before the first request, so a bad port or an empty host costs no call.
base::Result<Service> Client::Publish(const Call& call, const PublishSpec& spec) const {
  const std::string name(base::TrimSpace(spec.name));
  const std::string host = base::AsciiLower(base::TrimSpace(spec.public_host));
  const std::string path = NormalizePath(spec.path);
  const std::string protocol = NormalizeProtocol(spec.upstream_protocol);
  if (name.empty()) return Invalid("service name is required");
  if (host.empty()) return Invalid("public host is required");
  if (spec.target_port < 1 || spec.target_port > 65535) {
    return Invalid("target port must be between 1 and 65535");
  }
  VT_ASSIGN_OR_RETURN(const std::vector<Service> services, ListServices(call));
  // Both point into `services`, which must stay alive and unchanged until the request is sent.
  const Service* same_name = nullptr;
  const Service* same_route = nullptr;
  for (const Service& s : services) {
    if (same_name == nullptr && base::TrimSpace(s.name) == name) same_name = &s;
    // Both sides are normalized: a listed "Shop.Example" with an empty path matches the host
    // "shop.example" with the path "/".
    if (same_route == nullptr && base::EqualFoldAscii(base::TrimSpace(s.public_host), host) &&
        NormalizePath(s.path) == path) {
      same_route = &s;
    }
  }
  // Refuses just the creation of a new service. When the name exists already, the update goes
  // ahead without this test.
  if (same_name == nullptr && same_route != nullptr) {
    return base::AlreadyExists(
        fmt::format("public host {}{} is already owned by ingress service {}", host, path,
                    base::Quote(same_route->name)));
  }
  const Json body =
      ServiceRequest(name, protocol, host, path, peer_id_, address_family_, spec.target_port);
  Json reply;
  if (same_name != nullptr) {
    VT_TRY(Do(call, "PUT", std::string(kServicesPath) + "/" + EscapeSegment(same_name->id), &body,
              &reply));
  } else {
    VT_TRY(Do(call, "POST", kServicesPath, &body, &reply));
  }
  if (reply.is_null()) return Service{};  // 204: nothing to decode
  return ServiceFromJSON(reply);
}

// A blank name or one not listed counts as success, so a repeated call does no harm. Of several
// services with the name, the first listed is deleted.
base::Status Client::Unpublish(const Call& call, std::string_view name_in) const {
  const std::string name(base::TrimSpace(name_in));
  if (name.empty()) return base::Ok();
  VT_ASSIGN_OR_RETURN(const std::vector<Service> services, ListServices(call));
  for (const Service& s : services) {
    if (base::TrimSpace(s.name) == name) {
      return Do(call, "DELETE", std::string(kServicesPath) + "/" + EscapeSegment(s.id), nullptr,
                nullptr);
    }
  }
  return base::Ok();
}

// Failures go into the returned check and not into an error, so Check can run its remaining
// probes. Any HTTP answer counts as reachable; `rule` then says which statuses prove the right.
PermissionCheck Client::Probe(const Call& call, std::string_view scope, std::string_view method,
                              std::string_view api_path, const Json* body,
                              bool (*rule)(int status)) const {
  PermissionCheck pc;
  pc.scope = std::string(scope);
  pc.method = std::string(method);
  pc.path = std::string(api_path);
  auto req = NewRequest(method, api_path, body);
  if (!req) {
    pc.message = req.error().message();
    return pc;
  }
  auto resp = transport_->Do(*req, call, kErrorBodyBytes);
  if (!resp) {
    pc.message = fmt::format("mesh ingress request failed: {}", resp.error().message());
    return pc;
  }
  pc.reachable = true;
  pc.status_code = resp->status;
  // Tested before the rule, so a refused token gets its own message.
  if (resp->status == 401 || resp->status == 403) {
    pc.message = fmt::format("coordinator rejected token for {}", scope);
  } else if (rule(resp->status)) {
    pc.authorized = true;
    pc.message = "authorized";
  } else {
    pc.message = ErrorMessageOf(*resp);
  }
  return pc;
}

CheckResult Client::Check(const Call& call) const {
  CheckResult r;
  r.checked_at = base::Time::Now();
  r.required_scopes = RequiredScopes();
  const Json empty = Json::object();
  r.checks.push_back(Probe(call, "ingress:read", "GET", kServicesPath, nullptr,
                           [](int s) { return s >= 200 && s <= 299; }));
  // A valid token with write rights gets the empty service refused as invalid.
  r.checks.push_back(
      Probe(call, "ingress:write", "POST", kServicesPath, &empty, [](int s) { return s == 400; }));
  // 404 is the expected answer: the deletion was let through and found no service with the probe's
  // id.
  r.checks.push_back(Probe(call, "ingress:delete", "DELETE",
                           std::string(kServicesPath) + "/" + std::string(kProbeServiceID), nullptr,
                           [](int s) { return s == 404 || s == 204; }));
  // Both start true and are narrowed by each probe. Answers of 200, 403 and 404 leave reachable
  // true and authorized false, so ready is false and the message speaks of permissions; one probe
  // without an answer makes the whole result unreachable.
  r.reachable = true;
  r.authorized = true;
  for (const PermissionCheck& c : r.checks) {
    r.reachable = r.reachable && c.reachable;
    r.authorized = r.authorized && c.authorized;
  }
  r.ready = r.reachable && r.authorized;
  if (r.ready) {
    r.message = "coordinator reachable and required ingress permissions are accepted";
  } else if (r.reachable) {
    r.message = "coordinator rejected one or more required ingress permissions";
  } else {
    r.message = "coordinator is not reachable";
  }
  return r;
}

}  // namespace vt::meshingress
