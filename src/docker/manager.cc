// The Docker layer's manager: its 18 endpoints, the container runtime that telemetry reads and
// the audit line of every mutation.
#include "docker/manager.h"

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/time.h"
#include "docker/logframes.h"
#include "docker/registry.h"
#include "http/error_reply.h"
#include "http/request_body.h"
#include "http/send.h"
#include "metrics/metrics.h"

namespace vt::docker {
namespace {

using base::Json;
using module::ChainKind;

// Passed to StopContainer and RestartContainer as their timeout. The request's context gets no
// deadline from it.
constexpr auto kActionTimeout = std::chrono::seconds(10);
// Bounds the unfinished line that a followed log may hold in memory: 1,048,576 bytes.
constexpr size_t kMaxLogLine = 1 << 20;

// Work done under this context is cancelled once the client disconnects. The callback holds a
// reference to the writer, so neither the context nor a stream that keeps a copy of it may outlive
// the request.
Ctx RequestCtx(http::ResponseWriter& w) {
  return Ctx::Background().WithCancel([&w] { return w.ClientGone(); });
}

// Maps an error to a reply: a refused mount and other client errors give 400, the rest 500. The
// mount case is tested first, so it goes through SendRefusal whatever IsClientError would say of
// it.
void Fail(http::ResponseWriter& w, const base::Error& err) {
  // A refused mount source is named back to the caller, who sent it.
  if (err.Is(base::ErrorReason::kMountRefused)) {
    return http::SendRefusal(w, 400, "BAD_REQUEST", err.message());
  }
  if (IsClientError(err)) {
    http::SendError(w, 400, "BAD_REQUEST", err.message());
  } else {
    http::SendError(w, 500, "INTERNAL_ERROR", err.message());
  }
}

void Status(http::ResponseWriter& w, int code, std::string_view status) {
  http::SendJSON(w, code, Json{{"status", status}});
}

Json PortsJSON(const ContainerInfo& c) {
  // Unset ports become JSON null, while a list that is present but empty becomes [], so a reader
  // can tell the two apart.
  if (!c.ports) return nullptr;
  Json out = Json::array();
  for (const auto& p : *c.ports) {
    out.push_back({{"private_port", p.private_port},
                   {"public_port", p.public_port},
                   {"ip", p.ip},
                   {"protocol", p.protocol}});
  }
  return out;
}

Json ContainerJSON(const ContainerInfo& c) {
  Json j = {
      {"id", c.id}, {"name", c.name}, {"image", c.image}, {"status", c.status}, {"state", c.state}};
  // The member is left out when there is no health status, so readers must treat it as optional.
  if (!c.health_status.empty()) j["health_status"] = c.health_status;
  j["ports"] = PortsJSON(c);
  j["cpu_percent"] = c.cpu_percent;
  j["mem_usage"] = c.mem_usage;
  return j;
}

// Sends the head of an event stream. The headers have to be set before WriteHeader, and from then
// on the status is fixed at 200, so later failures can only be told as events.
void StartEventStream(http::ResponseWriter& w) {
  w.header().Set("Content-Type", "text/event-stream");
  w.header().Set("Cache-Control", "no-cache");
  w.header().Set("Connection", "keep-alive");
  w.WriteHeader(200);
  w.SendBuffered();
}

// One event; false when the client is gone.
bool Event(http::ResponseWriter& w, std::string_view event, std::string_view data) {
  http::WriteSSE(w, event, data);
  return !w.ClientGone();
}

// The create body; false when a member has the wrong type.
bool DecodeCreate(const Json& obj, CreateRequest* req) {
  // The request may be partly filled when this function returns false, so the caller must discard
  // it then. For env, ports, volumes, networks and cpu_limit, an absent member and an explicit
  // null both mean "not given" and leave the default in place.
  if (!http::ReadTextMember(obj, "name", &req->name) ||
      !http::ReadTextMember(obj, "image", &req->image) ||
      !http::ReadTextMember(obj, "command", &req->command)) {
    return false;
  }
  if (const Json* env = base::FindMember(obj, "env"); env != nullptr && !env->is_null()) {
    if (!env->is_object()) return false;
    for (const auto& [k, v] : env->items()) {
      if (!v.is_string()) return false;
      // The JSON object {"A": "1"} becomes the entry "A=1". Numbers and booleans were refused
      // above, so a value of 1 has to be sent as "1".
      req->env.push_back(k + "=" + v.get<std::string>());
    }
  }
  if (const Json* ports = base::FindMember(obj, "ports"); ports != nullptr && !ports->is_null()) {
    if (!ports->is_array()) return false;
    for (const auto& p : *ports) {
      if (!p.is_object()) return false;
      int64_t cp = 0, hp = 0;
      PortMapping m;
      if (!http::ReadIntMember(p, "container_port", &cp) ||
          !http::ReadIntMember(p, "host_port", &hp) ||
          !http::ReadTextMember(p, "protocol", &m.protocol)) {
        return false;
      }
      m.container_port = cp;
      m.host_port = hp;
      req->ports.push_back(m);
    }
  }
  if (const Json* vols = base::FindMember(obj, "volumes"); vols != nullptr && !vols->is_null()) {
    if (!vols->is_array()) return false;
    for (const auto& v : *vols) {
      if (!v.is_object()) return false;
      VolumeMapping m;
      if (!http::ReadTextMember(v, "host_path", &m.host_path) ||
          !http::ReadTextMember(v, "container_path", &m.container_path)) {
        return false;
      }
      if (const Json* ro = base::FindMember(v, "read_only"); ro != nullptr && !ro->is_null()) {
        if (!ro->is_boolean()) return false;
        m.read_only = ro->get<bool>();
      }
      req->volumes.push_back(std::move(m));
    }
  }
  if (const Json* nets = base::FindMember(obj, "networks"); nets != nullptr && !nets->is_null()) {
    if (!nets->is_array()) return false;
    for (const auto& n : *nets) {
      if (!n.is_string()) return false;
      req->networks.push_back(n.get<std::string>());
    }
  }
  if (!http::ReadIntMember(obj, "memory_mb", &req->memory_mb)) return false;
  if (const Json* cpu = base::FindMember(obj, "cpu_limit"); cpu != nullptr && !cpu->is_null()) {
    // Integers and fractions both pass, so 2 and 0.5 are accepted, but the text "2" is not.
    if (!cpu->is_number()) return false;
    req->cpu_limit = cpu->get<double>();
  }
  return true;
}

// A body with `name` and `driver` (volumes, networks).
bool DecodeNamed(const http::Request& r, std::string* name, std::string* driver) {
  auto body = http::ParseObjectBody(r);
  // A null body counts as valid and leaves both strings empty, so CreateNamed then answers that
  // the name is required instead of reporting invalid JSON.
  if (!body || body->is_null()) return body.has_value();
  return http::ReadTextMember(*body, "name", name) && http::ReadTextMember(*body, "driver", driver);
}

// The HTTP side of the manager. One instance serves all routes and holds nothing but a reference
// to the Manager, so a request's own state lives in the locals of its method. Operations that
// change something mostly end in Done, which writes the audit line and the reply together.
class Handlers {
 public:
  explicit Handlers(Manager& m) : m_(m) {}

  // The lookup is an optional hook: without it the user is empty, which AuditLine prints as
  // "system".
  std::string User(const http::Request& r) const {
    return m_.get_user_id ? m_.get_user_id(r) : std::string();
  }

  void Ping(http::ResponseWriter& w, http::Request&) {
    auto st = m_.client().Ping(RequestCtx(w));
    if (!st) return http::SendError(w, 503, "DOCKER_UNAVAILABLE", st.error().message());
    Status(w, 200, "ok");
  }

  void Info(http::ResponseWriter& w, http::Request&) {
    const Ctx ctx = RequestCtx(w);
    // Pinging first separates an engine that does not answer (503) from a listing that fails
    // afterwards (500).
    auto st = m_.client().Ping(ctx);
    if (!st) return http::SendError(w, 503, "DOCKER_UNAVAILABLE", st.error().message());
    auto containers = m_.client().ListContainers(ctx);
    if (!containers) return http::SendError(w, 500, "INTERNAL_ERROR", containers.error().message());
    auto images = m_.client().ListImages(ctx);
    if (!images) return http::SendError(w, 500, "INTERNAL_ERROR", images.error().message());
    int64_t running = 0;
    // Counts the exact state "running": for the states running, exited and running the reply says
    // 3 containers, 2 of them running.
    for (const auto& c : *containers) running += c.state == "running" ? 1 : 0;
    http::SendJSON(w, 200,
                   Json{{"status", "ok"},
                        {"server_version", "connected"},
                        {"containers", containers->size()},
                        {"containers_running", running},
                        {"images", images->size()}});
  }

  void List(http::ResponseWriter& w, http::Request&) {
    auto list = m_.ListContainerInfo(RequestCtx(w));
    if (!list) return http::SendError(w, 500, "INTERNAL_ERROR", list.error().message());
    // Listing has a side effect: it refreshes the health metric of each listed container and the
    // total count from the same snapshot that the reply shows.
    for (const auto& c : *list) metrics::SetContainerHealth(c.name, c.image, c.health_status);
    metrics::SetContainerCount("total", static_cast<int64_t>(list->size()));
    Json out = Json::array();
    for (const auto& c : *list) out.push_back(ContainerJSON(c));
    http::SendJSON(w, 200, out);
  }

  // The checks run from cheap to costly: body, required members, image registry, workload account.
  // The engine is asked to create the container only once all of them have passed.
  void Create(http::ResponseWriter& w, http::Request& r) {
    auto body = http::ParseObjectBody(r);
    CreateRequest req;
    if (!body || (!body->is_null() && !DecodeCreate(*body, &req))) {
      return http::SendError(w, 400, "BAD_REQUEST", "invalid JSON");
    }
    if (req.name.empty() || req.image.empty()) {
      return http::SendError(w, 400, "BAD_REQUEST", "name and image are required");
    }
    if (auto st = ValidateImageRegistry(req.image); !st) {
      AuditLine("create_container", "", "denied", User(r));
      return http::SendError(w, 403, "FORBIDDEN",
                             "image registry not allowed: " + st.error().message());
    }
    // The account is derived from the requesting user and never from the body, because
    // DecodeCreate reads no such member. Failing to get one ends the request before the engine is
    // involved.
    auto account = workload::ContainerAccountFor(m_.accounts, User(r));
    if (!account) return http::SendErrorFor(w, account.error(), "workload account unavailable");
    req.account = *account;
    auto id = m_.client().CreateContainer(RequestCtx(w), req);
    if (!id) {
      // No container id exists on failure, so the audit line carries the requested name; on
      // success it carries the new id.
      AuditLine("create", req.name, "error: " + id.error().message(), User(r));
      return Fail(w, id.error());
    }
    AuditLine("create", *id, "success", User(r));
    http::SendJSON(w, 201, Json{{"id", *id}});
  }

  // Any op other than "start" or "stop" is treated as a restart, here and in the status word
  // below. RegisterRoutes passes only the three literals, so a new action needs a branch in both
  // places.
  void Action(http::ResponseWriter& w, http::Request& r, std::string_view op) {
    const std::string id = r.PathValue("id");
    const Ctx ctx = RequestCtx(w);
    base::Status st;
    if (op == "start") {
      st = m_.client().StartContainer(ctx, id);
    } else if (op == "stop") {
      st = m_.client().StopContainer(ctx, id, kActionTimeout);
    } else {
      st = m_.client().RestartContainer(ctx, id, kActionTimeout);
    }
    const char* done = op == "start" ? "started" : op == "stop" ? "stopped" : "restarted";
    Done(w, op, id, st, 200, Json{{"status", done}}, User(r));
  }

  void Remove(http::ResponseWriter& w, http::Request& r) {
    const std::string id = r.PathValue("id");
    // Force is the default: only the exact text "false" turns it off, so "?force=0" still forces.
    const bool force = r.Query("force") != "false";
    const Ctx ctx = RequestCtx(w);
    auto st = m_.client().RemoveContainer(ctx, id, force);
    if (st) {
      AuditLine("remove", id, "success", User(r));
      return Status(w, 200, "removed");
    }
    // When a forced removal fails, the container is stopped and the removal tried once more. The
    // result of the stop is ignored because the second removal decides the outcome. If that fails
    // too, the first error is the one audited and returned.
    if (force) {
      (void)m_.client().StopContainer(ctx, id, kActionTimeout);
      if (m_.client().RemoveContainer(ctx, id, true)) {
        AuditLine("remove", id, "success (stop-then-remove)", User(r));
        return Status(w, 200, "removed");
      }
    }
    AuditLine("remove", id, "error: " + st.error().message(), User(r));
    Fail(w, st.error());
  }

  // Sends a container's log in one of two forms: as plain text that ends with the log, or, with
  // follow=true, as server-sent events with one "log" event per line. Both pass the bytes through
  // a demuxer first, so frame headers do not reach the client.
  void Logs(http::ResponseWriter& w, http::Request& r) {
    const bool follow = r.Query("follow") == "true";
    base::Time since;
    // A missing or unparsable "since" leaves the default time in place; it is not answered with an
    // error.
    if (auto t = base::ParseRFC3339(r.Query("since")); t) since = *t;
    // The stream is opened before any header is written, so a failure here can still be answered
    // with its proper status.
    auto stream = m_.client().ContainerLogs(RequestCtx(w), r.PathValue("id"), since, follow, false);
    if (!stream) return Fail(w, stream.error());
    // One demuxer must serve the whole stream: a frame header or payload may be split between two
    // reads, and the demuxer remembers the part already seen.
    LogDemuxer demux;
    std::string text;
    char buf[65536];
    if (!follow) {
      w.header().Set("Content-Type", "text/plain");
      w.WriteHeader(200);
      for (;;) {
        auto n = (*stream)->Read(buf, sizeof buf);
        if (!n || *n == 0) break;
        text.clear();
        demux.Feed(std::string_view(buf, *n), text);
        // The text is empty when a read brought only header bytes. A failed write ends the loop,
        // as there is nobody left to read.
        if (!text.empty() && !w.Write(text)) break;
      }
      (*stream)->Close();
      return;
    }
    StartEventStream(w);
    // Holds demuxed text that has not been sent yet; after each pass of send_lines only the part
    // behind the last newline remains.
    std::string pending;
    // Sends the complete lines in the buffer, dropping a trailing carriage return and skipping
    // empty lines. With "a\r\nb\n\nc" pending it sends "a" and "b" and keeps "c"; with last set it
    // sends "c" as well.
    auto send_lines = [&](bool last) -> bool {  // false: the client went away
      size_t start = 0;
      for (;;) {
        size_t nl = pending.find('\n', start);
        if (nl == std::string::npos) break;
        std::string_view line(pending.data() + start, nl - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (w.ClientGone()) return false;
        if (!line.empty() && !Event(w, "log", line)) return false;
        start = nl + 1;
      }
      // The sent part is removed once, after the loop. The line views point into the buffer, so it
      // must not change while one is in use.
      pending.erase(0, start);
      if (last && !pending.empty()) {
        std::string_view line(pending);
        if (line.back() == '\r') line.remove_suffix(1);
        if (w.ClientGone()) return false;
        if (!line.empty() && !Event(w, "log", line)) return false;
        pending.clear();
      }
      return true;
    };
    bool gone = false;
    for (;;) {
      auto n = (*stream)->Read(buf, sizeof buf);
      if (!n || *n == 0) {
        // The log may end without a newline, so the remainder is flushed as a final line.
        gone = !send_lines(true);
        break;
      }
      demux.Feed(std::string_view(buf, *n), pending);
      if (!send_lines(false)) {
        gone = true;
        break;
      }
      if (pending.size() > kMaxLogLine) break;  // a line longer than the limit ends the stream
    }
    (*stream)->Close();
    if (!gone && !w.ClientGone()) Event(w, "done", "container logs ended");
  }

  void Images(http::ResponseWriter& w, http::Request&) {
    auto list = m_.client().ListImages(RequestCtx(w));
    if (!list) return http::SendError(w, 500, "INTERNAL_ERROR", list.error().message());
    // Starting from an explicit array makes an empty listing [] and not null. The volume and
    // network listings do the same.
    Json out = Json::array();
    for (const auto& i : *list) {
      out.push_back(
          {{"id", i.id}, {"repo_tags", i.repo_tags}, {"size", i.size}, {"created", i.created}});
    }
    http::SendJSON(w, 200, out);
  }

  // Pulls an image, either as one call answered with a status or as an event stream that forwards
  // the engine's progress. The checks of body, reference and registry come before that choice, so
  // both forms share them.
  void Pull(http::ResponseWriter& w, http::Request& r) {
    auto body = http::ParseObjectBody(r);
    std::string ref;
    if (!body || (!body->is_null() && !http::ReadTextMember(*body, "ref", &ref))) {
      return http::SendError(w, 400, "BAD_REQUEST", "invalid JSON");
    }
    if (ref.empty()) return http::SendError(w, 400, "BAD_REQUEST", "ref is required");
    // A pulled image can be run by anyone who can create containers: the allow-list that
    // guards creation guards pulls too.
    if (auto st = ValidateImageRegistry(ref); !st) {
      AuditLine("pull", ref, "denied", User(r));
      return http::SendError(w, 403, "FORBIDDEN",
                             "image registry not allowed: " + st.error().message());
    }
    const bool stream =
        r.headers.Get("Accept") == "text/event-stream" || r.Query("stream") == "true";
    const Ctx ctx = RequestCtx(w);
    if (!stream) {
      auto st = m_.client().ImagePull(ctx, ref);
      if (!st) return http::SendError(w, 400, "BAD_REQUEST", st.error().message());
      return Status(w, 200, "pulled");
    }
    // The event stream is started before the pull is, so a pull that cannot begin is reported as
    // an "error" event under status 200.
    StartEventStream(w);
    auto progress = m_.client().ImagePullStream(ctx, ref);
    if (!progress) {
      AuditLine("pull", ref, "error: " + progress.error().message(), User(r));
      Event(w, "error", progress.error().message());
      return;
    }
    std::string pending;
    char buf[16384];
    for (;;) {
      auto n = (*progress)->Read(buf, sizeof buf);
      if (!n) {
        Event(w, "error", n.error().message());
        break;
      }
      // A read of zero bytes marks the end. The pass below still runs then, so that a last value
      // without a newline is handled.
      const bool end = *n == 0;
      pending.append(buf, *n);
      size_t start = 0;
      bool stop = false;
      // Splits the buffer into values, one per line. With {"a":1}, a newline and {"b" pending, the
      // first value is sent, start becomes 8 and {"b" waits for the next read. If the stream ended
      // there, {"b" would be tried as a value, fail to parse and produce an "error" event.
      for (;;) {
        size_t nl = pending.find('\n', start);
        if (nl == std::string::npos && !end) break;
        std::string_view value = base::TrimSpace(std::string_view(pending).substr(
            start, nl == std::string::npos ? std::string::npos : nl - start));
        start = nl == std::string::npos ? pending.size() : nl + 1;
        if (w.ClientGone()) {
          stop = true;
          break;
        }
        if (!value.empty()) {
          // Parsing only checks the value; the engine's own text is what gets forwarded.
          if (!base::ParseJSON(value)) {
            Event(w, "error", "decode pull progress: invalid JSON value");
            stop = true;
            break;
          }
          if (!Event(w, "progress", value)) {
            stop = true;
            break;
          }
        }
        // Reached without a newline only at the end of the stream, after the remainder was
        // handled. Without this break the loop would go on for ever.
        if (nl == std::string::npos) break;
      }
      pending.erase(0, std::min(start, pending.size()));
      // Tested before the end of the stream, so a client that left or a value that did not parse
      // is never followed by "done" or a success audit line.
      if (stop) break;
      if (end) {
        Event(w, "done", "image pulled: " + ref);
        AuditLine("pull", ref, "success", User(r));
        break;
      }
    }
    (*progress)->Close();
  }

  void RemoveImage(http::ResponseWriter& w, http::Request& r) {
    const std::string id = r.PathValue("id");
    auto st = m_.client().RemoveImage(RequestCtx(w), id, false);
    Done(w, "remove_image", id, st, 200, Json{{"status", "removed"}}, User(r));
  }

  void Volumes(http::ResponseWriter& w, http::Request&) {
    auto list = m_.client().ListVolumes(RequestCtx(w));
    if (!list) return http::SendError(w, 500, "INTERNAL_ERROR", list.error().message());
    Json out = Json::array();
    for (const auto& v : *list) {
      out.push_back({{"name", v.name},
                     {"driver", v.driver},
                     {"mountpoint", v.mountpoint},
                     {"created_at", v.created_at}});
    }
    http::SendJSON(w, 200, out);
  }

  void Networks(http::ResponseWriter& w, http::Request&) {
    auto list = m_.client().ListNetworks(RequestCtx(w));
    if (!list) return http::SendError(w, 500, "INTERNAL_ERROR", list.error().message());
    Json out = Json::array();
    for (const auto& n : *list)
      out.push_back({{"id", n.id}, {"name", n.name}, {"driver", n.driver}});
    http::SendJSON(w, 200, out);
  }

  // Serves both volumes and networks; the flag selects the client call, the audit operation and
  // the default driver, "local" for a volume and "bridge" for a network.
  void CreateNamed(http::ResponseWriter& w, http::Request& r, bool volume) {
    std::string name, driver;
    if (!DecodeNamed(r, &name, &driver))
      return http::SendError(w, 400, "BAD_REQUEST", "invalid JSON");
    if (name.empty()) return http::SendError(w, 400, "BAD_REQUEST", "name is required");
    if (driver.empty()) driver = volume ? "local" : "bridge";
    const Ctx ctx = RequestCtx(w);
    auto st = volume ? m_.client().CreateVolume(ctx, name, driver)
                     : m_.client().CreateNetwork(ctx, name, driver);
    Done(w, volume ? "create_volume" : "create_network", name, st, 201, Json{{"name", name}}, "");
  }

  void RemoveNamed(http::ResponseWriter& w, http::Request& r, bool volume) {
    // The path segment is called id for both kinds, but Docker identifies a volume by its name.
    const std::string id = r.PathValue("id");
    const Ctx ctx = RequestCtx(w);
    auto st =
        volume ? m_.client().RemoveVolume(ctx, id, false) : m_.client().RemoveNetwork(ctx, id);
    Done(w, volume ? "remove_volume" : "remove_network", id, st, 200, Json{{"status", "removed"}},
         "");
  }

 private:
  // Common ending of the simple mutations: the audit line is written before the reply, on success
  // and on failure alike. The code and body given by the caller apply only to success; on failure
  // Fail picks the status from the error.
  static void Done(http::ResponseWriter& w, std::string_view op, const std::string& id,
                   const base::Status& st, int code, const Json& ok, const std::string& user) {
    if (!st) {
      AuditLine(op, id, "error: " + st.error().message(), user);
      return Fail(w, st.error());
    }
    AuditLine(op, id, "success", user);
    http::SendJSON(w, code, ok);
  }

  // Not owned: the Manager must outlive the routes that hold this object.
  Manager& m_;
};

}  // namespace

void AuditLine(std::string_view op, std::string_view id, std::string_view result,
               std::string_view user) {
  base::Logf("[docker] AUDIT op={} id={} result={} user={} time={}", op, id, result,
             user.empty() ? "system" : user, base::FormatRFC3339(base::Time::Now()));
}

base::Result<std::vector<ContainerInfo>> Manager::ListContainerInfo(const Ctx& ctx) {
  return client_.ListContainers(ctx);
}

// Computes CPU use from two samples: the one just taken and the one remembered from the previous
// call for the same id. The first call for an id has nothing to compare with and keeps the
// cpu_percent that the client returned.
base::Result<ContainerStats> Manager::GetContainerStats(const Ctx& ctx, const std::string& id) {
  CPUSample now;
  VT_ASSIGN_OR_RETURN(ContainerStats st, client_.ContainerStatsSample(ctx, id, &now));
  // Locked only after the engine has answered, so a slow reply for one container does not hold up
  // calls for others. The lock covers both the lookup and the update of the shared map.
  base::MutexLock lock(mu_);
  auto it = last_cpu_.find(id);
  if (it != last_cpu_.end()) st.cpu_percent = ComputeCPUPercent(it->second, now);
  // Stored after the computation, which still needs the older sample.
  last_cpu_[id] = now;
  return st;
}

void Manager::RegisterRoutes(module::RouteRegistrar& routes) {
  auto h = std::make_shared<Handlers>(*this);
  using H = http::ResponseWriter;
  using R = http::Request;
  auto add = [&](const char* pattern, ChainKind chain, const char* perm,
                 std::function<void(Handlers&, H&, R&)> fn) {
    // The handler and the function are captured by value because the locals of this method are
    // gone when a request arrives. The shared pointer in each route keeps the one Handlers object
    // alive.
    routes.Add(pattern, chain, perm, [h, fn](H& w, R& r) { fn(*h, w, r); });
  };
  // The pairing is regular: GET routes use the viewer chain with view_docker, POST routes the JSON
  // mutation chain and DELETE routes the plain mutation chain, both with manage_docker. A new
  // route should follow its method's row.
  const ChainKind view = ChainKind::kViewer, json = ChainKind::kMutationJSON,
                  mut = ChainKind::kMutation;
  const char* v = "view_docker";
  const char* m = "manage_docker";
  add("GET /api/v1/docker/ping", view, v, [](Handlers& x, H& w, R& r) { x.Ping(w, r); });
  add("GET /api/v1/docker/info", view, v, [](Handlers& x, H& w, R& r) { x.Info(w, r); });
  add("GET /api/v1/docker/containers", view, v, [](Handlers& x, H& w, R& r) { x.List(w, r); });
  add("POST /api/v1/docker/containers", json, m, [](Handlers& x, H& w, R& r) { x.Create(w, r); });
  // The literal given to Action selects the client call and is also the operation name in the
  // audit line.
  add("POST /api/v1/docker/containers/{id}/start", json, m,
      [](Handlers& x, H& w, R& r) { x.Action(w, r, "start"); });
  add("POST /api/v1/docker/containers/{id}/stop", json, m,
      [](Handlers& x, H& w, R& r) { x.Action(w, r, "stop"); });
  add("POST /api/v1/docker/containers/{id}/restart", json, m,
      [](Handlers& x, H& w, R& r) { x.Action(w, r, "restart"); });
  add("DELETE /api/v1/docker/containers/{id}", mut, m,
      [](Handlers& x, H& w, R& r) { x.Remove(w, r); });
  add("GET /api/v1/docker/containers/{id}/logs", view, v,
      [](Handlers& x, H& w, R& r) { x.Logs(w, r); });
  add("GET /api/v1/docker/images", view, v, [](Handlers& x, H& w, R& r) { x.Images(w, r); });
  add("POST /api/v1/docker/images/pull", json, m, [](Handlers& x, H& w, R& r) { x.Pull(w, r); });
  add("DELETE /api/v1/docker/images/{id}", mut, m,
      [](Handlers& x, H& w, R& r) { x.RemoveImage(w, r); });
  add("GET /api/v1/docker/volumes", view, v, [](Handlers& x, H& w, R& r) { x.Volumes(w, r); });
  add("POST /api/v1/docker/volumes", json, m,
      [](Handlers& x, H& w, R& r) { x.CreateNamed(w, r, true); });
  add("DELETE /api/v1/docker/volumes/{id}", mut, m,
      [](Handlers& x, H& w, R& r) { x.RemoveNamed(w, r, true); });
  add("GET /api/v1/docker/networks", view, v, [](Handlers& x, H& w, R& r) { x.Networks(w, r); });
  add("POST /api/v1/docker/networks", json, m,
      [](Handlers& x, H& w, R& r) { x.CreateNamed(w, r, false); });
  add("DELETE /api/v1/docker/networks/{id}", mut, m,
      [](Handlers& x, H& w, R& r) { x.RemoveNamed(w, r, false); });
}

}  // namespace vt::docker
