#include "docker/client.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "base/json.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/strings.h"
#include "base/thread.h"
#include "docker/create.h"
#include "docker/engine.h"
#include "docker/pins.h"
#include "docker/reply_fields.h"
#include "http/query.h"
#include "workload/group.h"

namespace vt::docker {
namespace {

using base::Json;

// Container inspections of one listing that run at the same time.
constexpr size_t kInspectWorkers = 8;

std::string Seconds(std::chrono::milliseconds d) { return std::to_string(d.count() / 1000); }

class RealClient final : public Client {
 public:
  RealClient(ClientOptions options) : options_(std::move(options)), engine_(options_.socket_path) {
    if (!options_.socket_path.empty()) {
      if (auto mode = ReadUsersMode(Ctx::Timeout(std::chrono::seconds(3))); !mode) {
        base::Logf(
            "[docker] engine not reachable at start ({}): its user namespace mode is read at "
            "the first container create",
            mode.error().message());
      }
    }
    if (options_.pin_root.empty()) {
      no_pins_ = "the node has no directory for them";
      return;
    }
    if (auto can = CheckCanPin(options_.pin_root); !can) {
      // The refusals say what the node lacks; the cause, which names a host path, is logged.
      no_pins_ = "it may not make bind mounts";
      base::Logf(
          "[docker] mount pins unavailable ({}): containers with bind mounts that the node "
          "starts itself are refused",
          can.error().message());
      return;
    }
    ClearPins(options_.pin_root);
    // What containers left in their sources keeps giving host processes nothing after the
    // host's restart, before any container starts (the engine starts a database's by itself).
    ReapplyInert(InertListPath(options_.pin_root));
  }

  base::Status Ping(const Ctx& ctx) override {
    VT_ASSIGN_OR_RETURN(Reply r, engine_.Do(ctx, "GET", "/_ping", nullptr, false));
    if (r.status != 200) return DaemonError(r.status, r.body);
    return base::Ok();
  }

  // Each call has a connection of its own: none is left idle.
  void Close() override {}

  base::Status SetRestartPolicy(const Ctx& ctx, const std::string& id,
                                const std::string& policy) override {
    const std::string body = Json{{"RestartPolicy", {{"Name", policy}}}}.dump();
    return Status(
        engine_.DoOK(ctx, "POST", "/containers/" + http::PathEscape(id) + "/update", &body));
  }

  base::Result<std::unique_ptr<Stream>> ContainerEvents(const Ctx& ctx) override {
    return engine_.Open(ctx, "GET",
                        "/events?filters=" + http::QueryEscape(R"({"type":["container"]})"));
  }

  base::Result<std::vector<std::string>> ContainersOnNetwork(const Ctx& ctx,
                                                             const std::string& name) override {
    const Json filter = {{"network", {name}}};
    VT_ASSIGN_OR_RETURN(Reply r, engine_.DoOK(ctx, "GET",
                                              "/containers/json?all=1&filters=" +
                                                  http::QueryEscape(filter.dump())));
    VT_ASSIGN_OR_RETURN(Json list, ParseReply(r, "decode container list"));
    std::vector<std::string> out;
    if (!list.is_array()) return out;
    for (const auto& c : list) {
      // An entry that is no object still counts: the caller keeps the network for it.
      std::string name = c.is_object() ? FirstName(c) : std::string();
      out.push_back(name.empty() && c.is_object() ? Text(c, "Id") : std::move(name));
    }
    return out;
  }

  base::Result<std::vector<ContainerInfo>> ListContainers(const Ctx& ctx) override {
    VT_ASSIGN_OR_RETURN(Reply r, engine_.DoOK(ctx, "GET", "/containers/json?all=1"));
    constexpr std::string_view kListWhat = "decode container list";
    VT_ASSIGN_OR_RETURN(Json list, ParseReply(r, kListWhat));
    std::vector<ContainerInfo> out;
    if (!list.is_array()) return out;
    out.reserve(list.size());
    for (const auto& c : list) {
      if (!c.is_object()) continue;
      ContainerInfo info;
      info.id = Text(c, "Id");
      info.name = FirstName(c);
      info.image = Text(c, "Image");
      info.status = Text(c, "Status");
      info.state = Text(c, "State");
      auto ports = c.find("Ports");
      if (ports != c.end() && ports->is_array() && !ports->empty()) {
        std::vector<Port> ps;
        for (const auto& p : *ports) {
          if (!p.is_object()) continue;
          VT_ASSIGN_OR_RETURN(uint16_t priv, Number<uint16_t>(p, "PrivatePort", kListWhat));
          VT_ASSIGN_OR_RETURN(uint16_t pub, Number<uint16_t>(p, "PublicPort", kListWhat));
          ps.push_back({priv, pub, Text(p, "IP"), Text(p, "Type")});
        }
        info.ports = std::move(ps);
      }
      out.push_back(std::move(info));
    }
    // One inspection per container for its health; a few at a time, each result in its
    // container's place, so the listing keeps the engine's order.
    std::atomic<size_t> next{0};
    auto work = [&] {
      for (size_t i = next++; i < out.size(); i = next++)
        out[i].health_status = HealthOf(ctx, out[i].id);
    };
    {
      std::vector<std::jthread> workers;
      const size_t n = std::min<size_t>(kInspectWorkers, out.size());
      // A helper that cannot start leaves its share to the others and to this thread.
      for (size_t i = 1; i < n; ++i) {
        if (auto t = base::StartThread("container inspection", work))
          workers.push_back(std::move(*t));
      }
      work();
    }
    return out;
  }

  base::Result<ContainerState> InspectContainer(const Ctx& ctx, const std::string& id) override {
    VT_ASSIGN_OR_RETURN(Reply r,
                        engine_.DoOK(ctx, "GET", "/containers/" + http::PathEscape(id) + "/json"));
    VT_ASSIGN_OR_RETURN(Json doc, ParseReply(r, "decode container"));
    ContainerState st;
    if (!doc.is_object()) return st;
    auto state = doc.find("State");
    if (state != doc.end() && state->is_object()) {
      st.status = Text(*state, "Status");
      auto running = state->find("Running");
      st.running = running != state->end() && running->is_boolean() && running->get<bool>();
    }
    st.name = Text(doc, "Name");
    if (!st.name.empty() && st.name[0] == '/') st.name.erase(0, 1);
    auto host = doc.find("HostConfig");
    if (host != doc.end() && host->is_object()) {
      auto policy = host->find("RestartPolicy");
      if (policy != host->end() && policy->is_object()) st.restart_policy = Text(*policy, "Name");
    }
    const Json* labels = nullptr;
    if (auto config = doc.find("Config"); config != doc.end() && config->is_object()) {
      if (auto l = config->find("Labels"); l != config->end() && l->is_object()) labels = &*l;
    }
    if (labels != nullptr) st.labels = TextMap(*labels);
    auto mounts = doc.find("Mounts");
    if (mounts != doc.end() && mounts->is_array()) {
      for (const auto& m : *mounts) {
        if (!m.is_object()) continue;
        std::string src = Text(m, "Source");
        if (src.empty()) continue;
        const bool bind = Text(m, "Type") == "bind";
        if (bind) {
          if (auto real = PinnedSource(st.name, src, labels)) {
            st.pins.push_back({src, *real});
            src = *real;
          }
          st.bind_sources.push_back(src);
        }
        st.mount_sources.push_back(std::move(src));
      }
    }
    return st;
  }

  base::Result<std::string> CreateContainer(const Ctx& ctx, const CreateRequest& req) override {
    VT_TRY(ValidateCreate(req, Policy()));
    if (req.restart_by_node && !req.volumes.empty()) VT_TRY(NeedPins());
    // An engine whose mode cannot be read is taken for one that does not remap: the stricter
    // case.
    const bool remapped = ReadUsersMode(ctx).value_or(false);
    // Root in the container would be root over the host tree.
    if (MountsHostTree(req) && !req.database_data && !req.account && ::geteuid() == 0) {
      return base::FailedPrecondition(
          "a container that mounts a host folder needs the host account of its deploying user");
    }
    CreateRequest checked = req;
    VT_ASSIGN_OR_RETURN(checked.volumes, PrepareMountSources(req));
    if (RunsAsDatabaseAccount(checked, remapped)) {
      for (const VolumeMapping& v : checked.volumes) {
        VT_TRY(HandTreeTo(v.host_path, kDatabaseUID, kDatabaseGID));
      }
    } else if (req.account) {
      // The node's own tree that a project's container mounts (its workspace) becomes the
      // deploying user's, as every source outside it already is.
      const OwnTree own = OwnTreeOf(req, Policy());
      for (const VolumeMapping& v : checked.volumes) {
        if (own.root.empty() || !PathWithin(v.host_path, own.root)) continue;
        VT_TRY(HandTreeTo(v.host_path, req.account->uid, req.account->gid));
      }
    }
    std::vector<std::pair<std::string, std::string>> labels = req.labels;
    if (req.account && MountsHostTree(req)) {
      labels.emplace_back(std::string(kOwnerUIDLabel), std::to_string(req.account->uid));
    }
    if (req.restart_by_node && !checked.volumes.empty()) {
      std::vector<bool> dirs;
      for (const VolumeMapping& v : checked.volumes) {
        VT_ASSIGN_OR_RETURN(OpenedMountSource opened, OpenMountSource(v.host_path, false));
        dirs.push_back(opened.is_dir);
      }
      VT_TRY(MakePins(options_.pin_root, req.name, dirs));
      for (size_t i = 0; i < checked.volumes.size(); ++i) {
        std::string& source = checked.volumes[i].host_path;
        labels.emplace_back(std::string(kMountSourceLabel) + std::to_string(i), source);
        source = PinPath(options_.pin_root, req.name, i);
      }
    }
    VT_ASSIGN_OR_RETURN(std::string body, base::WriteJSON(CreateBody(checked, labels, remapped)));
    VT_ASSIGN_OR_RETURN(
        Reply r,
        engine_.DoOK(ctx, "POST", "/containers/create?name=" + http::PathEscape(req.name), &body));
    VT_ASSIGN_OR_RETURN(Json doc, ParseReply(r, "decode create reply"));
    const std::string id = Text(doc, "Id");
    std::vector<std::string> connected;
    for (size_t i = 1; i < req.networks.size(); ++i) {
      const std::string& net = req.networks[i];
      const std::string connect = Json{{"Container", id}}.dump();
      auto res =
          engine_.DoOK(ctx, "POST", "/networks/" + http::PathEscape(net) + "/connect", &connect);
      if (!res) {
        for (const auto& done : connected) {
          const std::string dis = Json{{"Container", id}, {"Force", false}}.dump();
          (void)engine_.Do(ctx, "POST", "/networks/" + http::PathEscape(done) + "/disconnect",
                           &dis);
        }
        (void)RemoveContainer(ctx, id, true);
        return base::Wrap(res.error(), "connect network " + net);
      }
      connected.push_back(net);
    }
    return id;
  }

  base::Status StartContainer(const Ctx& ctx, const std::string& id) override {
    base::MutexLock lock(start_mu_);
    VT_ASSIGN_OR_RETURN(PinSet pins, CheckMountsBeforeStart(ctx, id));
    return Status(engine_.DoOK(ctx, "POST", "/containers/" + http::PathEscape(id) + "/start"));
  }

  base::Status StopContainer(const Ctx& ctx, const std::string& id,
                             std::chrono::milliseconds timeout) override {
    return Status(engine_.DoOK(
        ctx, "POST", "/containers/" + http::PathEscape(id) + "/stop?t=" + Seconds(timeout)));
  }

  base::Status RestartContainer(const Ctx& ctx, const std::string& id,
                                std::chrono::milliseconds timeout) override {
    base::MutexLock lock(start_mu_);
    VT_ASSIGN_OR_RETURN(PinSet pins, CheckMountsBeforeStart(ctx, id));
    return Status(engine_.DoOK(
        ctx, "POST", "/containers/" + http::PathEscape(id) + "/restart?t=" + Seconds(timeout)));
  }

  base::Status RemoveContainer(const Ctx& ctx, const std::string& id, bool force) override {
    std::string pinned;
    if (!options_.pin_root.empty()) {
      if (auto st = InspectContainer(ctx, id); st && !st->pins.empty()) pinned = st->name;
    }
    VT_TRY(Status(engine_.DoOK(
        ctx, "DELETE", "/containers/" + http::PathEscape(id) + (force ? "?force=1" : "?force=0"))));
    if (!pinned.empty()) RemovePins(options_.pin_root, pinned);
    return base::Ok();
  }

  base::Result<std::unique_ptr<Stream>> ContainerLogs(const Ctx& ctx, const std::string& id,
                                                      base::Time since, bool follow,
                                                      bool timestamps) override {
    const int64_t since_unix = since.IsZero() ? 0 : since.Unix();
    return engine_.Open(ctx, "GET",
                        "/containers/" + http::PathEscape(id) +
                            "/logs?stdout=1&stderr=1&since=" + std::to_string(since_unix) +
                            (follow ? "&follow=1" : "") + (timestamps ? "&timestamps=1" : ""));
  }

  base::Result<ContainerStats> ContainerStatsSample(const Ctx& ctx, const std::string& id,
                                                    CPUSample* cpu) override {
    VT_ASSIGN_OR_RETURN(Reply r, engine_.DoOK(ctx, "GET",
                                              "/containers/" + http::PathEscape(id) +
                                                  "/stats?stream=0&one-shot=1"));
    auto doc = base::ParseJSON(r.body);
    if (!doc) return base::Internal("decode stats: " + doc.error().message());
    ContainerStats st;
    st.container_id = id;
    const Json empty = Json::object();
    auto member = [&](const Json& obj, const char* name) -> const Json& {
      auto it = obj.find(name);
      return it != obj.end() && it->is_object() ? *it : empty;
    };
    constexpr std::string_view kWhat = "decode stats";
    const Json& root = doc->is_object() ? *doc : empty;
    const Json& mem = member(root, "memory_stats");
    VT_ASSIGN_OR_RETURN(st.memory_usage, Number<uint64_t>(mem, "usage", kWhat));
    VT_ASSIGN_OR_RETURN(st.memory_limit, Number<uint64_t>(mem, "limit", kWhat));
    if (cpu != nullptr) {
      const Json& cs = member(root, "cpu_stats");
      VT_ASSIGN_OR_RETURN(cpu->total_usage,
                          Number<uint64_t>(member(cs, "cpu_usage"), "total_usage", kWhat));
      VT_ASSIGN_OR_RETURN(cpu->system_usage, Number<uint64_t>(cs, "system_cpu_usage", kWhat));
      VT_ASSIGN_OR_RETURN(cpu->online_cpus, Number<uint32_t>(cs, "online_cpus", kWhat));
    }
    return st;
  }

  base::Status ImagePull(const Ctx& ctx, const std::string& ref) override {
    VT_ASSIGN_OR_RETURN(auto stream, ImagePullStream(ctx, ref));
    std::string all;
    char buf[16384];
    for (;;) {
      auto n = stream->Read(buf, sizeof buf);
      if (!n) return n.error();
      if (*n == 0) break;
      all.append(buf, *n);
      // Only the tail can hold the final error; keep the memory bounded.
      if (all.size() > (1 << 20)) all.erase(0, all.size() - (1 << 16));
    }
    stream->Close();
    // The engine reports a failed pull inside the progress with status 200.
    const size_t at = all.rfind("\"error\"");
    if (at != std::string::npos) {
      size_t start = all.rfind('{', at);
      size_t end = all.find('\n', at);
      auto doc =
          base::ParseJSON(all.substr(start == std::string::npos ? 0 : start,
                                     end == std::string::npos ? std::string::npos : end - start));
      if (doc && doc->is_object() && !Text(*doc, "error").empty()) {
        return base::InvalidArgument("Error response from daemon: " + Text(*doc, "error"));
      }
    }
    return base::Ok();
  }

  base::Result<std::unique_ptr<Stream>> ImagePullStream(const Ctx& ctx,
                                                        const std::string& ref) override {
    std::string image = ref, tag = "latest";
    const size_t colon = ref.rfind(':');
    const size_t slash = ref.rfind('/');
    const size_t at = ref.find('@');
    if (at != std::string::npos) {
      image = ref.substr(0, at);
      tag = ref.substr(at + 1);
    } else if (colon != std::string::npos && (slash == std::string::npos || colon > slash)) {
      image = ref.substr(0, colon);
      tag = ref.substr(colon + 1);
    }
    return engine_.Open(
        ctx, "POST",
        "/images/create?fromImage=" + http::PathEscape(image) + "&tag=" + http::PathEscape(tag));
  }

  base::Result<std::vector<ImageInfo>> ListImages(const Ctx& ctx) override {
    VT_ASSIGN_OR_RETURN(Reply r, engine_.DoOK(ctx, "GET", "/images/json?all=1"));
    VT_ASSIGN_OR_RETURN(Json list, ParseReply(r, "decode image list"));
    std::vector<ImageInfo> out;
    if (!list.is_array()) return out;
    for (const auto& i : list) {
      if (!i.is_object()) continue;
      constexpr std::string_view kWhat = "decode image list";
      VT_ASSIGN_OR_RETURN(int64_t size, Number<int64_t>(i, "Size", kWhat));
      VT_ASSIGN_OR_RETURN(int64_t created, Number<int64_t>(i, "Created", kWhat));
      ImageInfo info{Text(i, "Id"), {}, size, created};
      auto tags = i.find("RepoTags");
      if (tags != i.end() && tags->is_array()) {
        for (const auto& t : *tags) {
          if (t.is_string() && t.get<std::string>() != "<none>:<none>") {
            info.repo_tags.push_back(t.get<std::string>());
          }
        }
      }
      out.push_back(std::move(info));
    }
    return out;
  }

  base::Status RemoveImage(const Ctx& ctx, const std::string& ref, bool force) override {
    return Status(engine_.DoOK(
        ctx, "DELETE", "/images/" + http::PathEscape(ref) + (force ? "?force=1" : "?force=0")));
  }

  base::Result<std::vector<VolumeInfo>> ListVolumes(const Ctx& ctx) override {
    VT_ASSIGN_OR_RETURN(Reply r, engine_.DoOK(ctx, "GET", "/volumes"));
    VT_ASSIGN_OR_RETURN(Json doc, ParseReply(r, "decode volume list"));
    std::vector<VolumeInfo> out;
    auto vols = doc.find("Volumes");
    if (vols == doc.end() || !vols->is_array()) return out;
    for (const auto& v : *vols) {
      out.push_back(
          {Text(v, "Name"), Text(v, "Driver"), Text(v, "Mountpoint"), Text(v, "CreatedAt")});
    }
    return out;
  }

  base::Status CreateVolume(const Ctx& ctx, const std::string& name,
                            const std::string& driver) override {
    const std::string body = Json{{"Name", name}, {"Driver", driver}}.dump();
    return Status(engine_.DoOK(ctx, "POST", "/volumes/create", &body));
  }

  base::Status RemoveVolume(const Ctx& ctx, const std::string& name, bool force) override {
    return Status(engine_.DoOK(
        ctx, "DELETE", "/volumes/" + http::PathEscape(name) + (force ? "?force=1" : "?force=0")));
  }

  base::Result<std::vector<NetworkInfo>> ListNetworks(const Ctx& ctx) override {
    VT_ASSIGN_OR_RETURN(Reply r, engine_.DoOK(ctx, "GET", "/networks"));
    VT_ASSIGN_OR_RETURN(Json list, ParseReply(r, "decode network list"));
    std::vector<NetworkInfo> out;
    if (!list.is_array()) return out;
    for (const auto& n : list) {
      NetworkInfo info{Text(n, "Id"), Text(n, "Name"), Text(n, "Driver"), {}};
      if (auto l = n.find("Labels"); l != n.end() && l->is_object()) info.labels = TextMap(*l);
      out.push_back(std::move(info));
    }
    return out;
  }

  base::Status CreateOwnedNetwork(const Ctx& ctx, const std::string& name,
                                  const std::map<std::string, std::string>& labels) override {
    const std::string body = Json{
        {"Name", name},
        {"Driver", "bridge"},
        {"CheckDuplicate", true},
        {"Labels", labels}}.dump();
    return Status(engine_.DoOK(ctx, "POST", "/networks/create", &body));
  }

  base::Status CreateNetwork(const Ctx& ctx, const std::string& name,
                             const std::string& driver) override {
    const std::string body =
        Json{{"Name", name}, {"Driver", driver}, {"CheckDuplicate", true}}.dump();
    return Status(engine_.DoOK(ctx, "POST", "/networks/create", &body));
  }

  base::Status RemoveNetwork(const Ctx& ctx, const std::string& id) override {
    auto r = engine_.DoOK(ctx, "DELETE", "/networks/" + http::PathEscape(id));
    if (!r)
      return base::Wrap(r.error(), "remove network " + id + " (may have attached containers)");
    return base::Ok();
  }

 private:
  static base::Status Status(const base::Result<Reply>& r) {
    if (!r) return r.error();
    return base::Ok();
  }

  std::string HealthOf(const Ctx& ctx, const std::string& id) {
    auto r = engine_.DoOK(ctx, "GET", "/containers/" + http::PathEscape(id) + "/json");
    if (!r) return "unknown";
    auto doc = base::ParseJSON(r->body);
    if (!doc || !doc->is_object()) return "unknown";
    auto state = doc->find("State");
    if (state == doc->end() || !state->is_object()) return "unknown";
    auto health = state->find("Health");
    if (health == state->end() || !health->is_object()) return "none";
    return Text(*health, "Status");
  }

  MountPolicy Policy() const { return options_.mounts ? options_.mounts() : MountPolicy{}; }

  // Whether the engine remaps user namespaces: asked until it answers once, then kept (the
  // engine's mode changes only with its restart, and with it the mode logged at the node's).
  base::Result<bool> ReadUsersMode(const Ctx& ctx) {
    if (const int known = users_remapped_.load(); known >= 0) return known == 1;
    VT_ASSIGN_OR_RETURN(Reply r, engine_.DoOK(ctx, "GET", "/info"));
    VT_ASSIGN_OR_RETURN(Json doc, ParseReply(r, "decode engine info"));
    const bool remapped = InfoRemapsUsers(doc);
    int unknown = -1;
    if (users_remapped_.compare_exchange_strong(unknown, remapped ? 1 : 0)) {
      if (remapped) {
        base::Logf(
            "[docker] the engine remaps user namespaces: container root is unprivileged "
            "on the host, containers keep their capability set and their image's user");
      } else {
        base::Logf(
            "[docker] the engine does not remap user namespaces: containers that mount a "
            "host directory run as their deploying user's account, whatever user the image "
            "names, without CHOWN, DAC_OVERRIDE, FOWNER, FSETID, SETGID and SETUID, database "
            "containers as uid {}",
            kDatabaseUID);
      }
    }
    return remapped;
  }

  // The engine resolves a bind source again at every start: each is checked right before, and
  // a pinned one is bound onto its pin for as long as the returned set lives. Every bind source
  // (or the workload tree it lies in) is made inert first. A container that
  // the node restarts itself is never started without its pins; a managed database's container
  // (whose data directory lies in the node's own tree, out of a tenant's reach) starts without
  // them where they cannot be made.
  base::Result<PinSet> CheckMountsBeforeStart(const Ctx& ctx, const std::string& id) {
    VT_ASSIGN_OR_RETURN(ContainerState st, InspectContainer(ctx, id));
    PinSet pins;
    if (st.bind_sources.empty()) return pins;
    const MountPolicy policy = Policy();
    const std::optional<SourceOwner> owner = OwnerOf(st);
    VT_TRY(ValidateStartMounts(st.name, st.bind_sources, policy, owner));
    if (st.restart_policy == "no" || !st.pins.empty()) VT_TRY(NeedPins());
    if (!no_pins_.empty()) return pins;
    const std::string list = InertListPath(options_.pin_root);
    MakeTreesInert(policy, list);
    if (!st.pins.empty()) VT_TRY(CheckEngineSeesPins(options_.socket_path));
    for (const auto& p : st.pins) {
      const bool own_tree = InOwnTreeByName(st.name, p.source, policy);
      VT_TRY(pins.Pin(p.source, p.pin, list, own_tree || !owner ? nullptr : &*owner));
    }
    for (const std::string& source : st.bind_sources) {
      if (std::any_of(st.pins.begin(), st.pins.end(),
                      [&](const auto& p) { return p.source == source; })) {
        continue;
      }
      VT_ASSIGN_OR_RETURN(OpenedMountSource opened, OpenMountSource(source, false));
      if (opened.fd.valid()) VT_TRY(InertView(opened.fd, source, list));
    }
    return pins;
  }

  // The account whose sources the container mounts, as its kOwnerUIDLabel records it: the
  // recorded uid with the workload group, or the node's own account where it does not run as
  // root; none when the label is missing or unreadable.
  static std::optional<SourceOwner> OwnerOf(const ContainerState& st) {
    auto label = st.labels.find(std::string(kOwnerUIDLabel));
    if (label == st.labels.end()) return std::nullopt;
    uid_t uid = 0;
    const char* end = label->second.data() + label->second.size();
    auto [ptr, ec] = std::from_chars(label->second.data(), end, uid);
    if (ec != std::errc() || ptr != end || label->second.empty()) return std::nullopt;
    return SourceOwner{uid, uid == ::geteuid() ? ::getegid() : workload::WorkloadGroupID()};
  }

  // Fails with "bind mounts need mount pins, which this node cannot make (%s)" where it cannot.
  base::Status NeedPins() const {
    if (no_pins_.empty()) return base::Ok();
    return base::FailedPrecondition(
        "bind mounts need mount pins, which this node cannot make (" + no_pins_ +
        "): run the node with CAP_SYS_ADMIN, or deploy the service without volumes");
  }

  // The workload trees that hold many containers' sources (the databases' data, the projects'
  // workspaces) are made inert as a whole, so no source inside them becomes a mount point of
  // its own (which would keep its directory from being removed). Where that fails (logged), each
  // source is made inert by itself before its start.
  static void MakeTreesInert(const MountPolicy& policy, const std::string& list) {
    for (const std::string& root : {policy.database_root, policy.project_root}) {
      if (root.empty()) continue;
      if (auto st = MakeTreeInert(root, list); !st) {
        base::Logf("[docker] {}", st.error().message());
      }
    }
  }

  // The real source of a bind mount whose source is this container's own pin, from the label
  // recorded at its creation; none for any other mount.
  std::optional<std::string> PinnedSource(const std::string& name, const std::string& source,
                                          const Json* labels) const {
    if (options_.pin_root.empty() || labels == nullptr || name.empty()) return std::nullopt;
    const std::string prefix = options_.pin_root + "/" + name + "/";
    if (!base::StartsWith(source, prefix)) return std::nullopt;
    const std::string index = source.substr(prefix.size());
    auto label = labels->find(std::string(kMountSourceLabel) + index);
    if (label == labels->end() || !label->is_string()) return std::nullopt;
    return label->get<std::string>();
  }

  ClientOptions options_;
  // Why this process cannot make mount pins; empty when it can.
  std::string no_pins_;
  // One start at a time, so that two starts of one container never stack their pins.
  base::Mutex start_mu_;
  // -1 until the engine has told, then 1 when it remaps user namespaces, 0 when not.
  std::atomic<int> users_remapped_{-1};
  Engine engine_;
};

}  // namespace

base::Result<std::unique_ptr<Client>> NewClient(ClientOptions options) {
  if (options.socket_path.empty()) {
    return base::InvalidArgument("docker client: the engine's socket path is empty");
  }
  return std::unique_ptr<Client>(std::make_unique<RealClient>(std::move(options)));
}

}  // namespace vt::docker
