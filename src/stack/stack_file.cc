/*
 * Turns the YAML text of a stack file into records and checks them, in two separate steps. Parse
 * reads the text into a bounded node tree and lets Decoder walk it from the root, each reader
 * passing down a key path for error messages; the first value of a wrong type ends the walk. Parse
 * does not look at meaning: required fields, known types, port ranges and references between parts
 * are left to ValidationProblems, which gathers everything it finds. Validate folds that list into
 * one error, so a caller that needs a usable file calls Parse and then Validate.
 */
#include "stack/stack_file.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <set>

#include "base/strings.h"
#include "stack/yaml_tree.h"

namespace vt::stack {
namespace {

using yaml::Node;
using yaml::Tree;

// Decodes the node tree into the stack file's records. Each reader fails with
// "parse YAML: line N: <key path>: ..." on a value of the wrong type; undefined keys are
// skipped and a null value leaves the field at its zero value.
class Decoder {
 public:
  explicit Decoder(const Tree& tree) : t_(tree) {}

  base::Result<StackFile> File() {
    StackFile f;
    // Node 0 is the root, and its empty path keeps top-level keys free of a leading dot.
    VT_TRY(Map(0, "", [&](const std::string& key, int v, const std::string& path) -> base::Status {
      if (key == "version") return Text(v, path, f.version);
      if (key == "name") return Text(v, path, f.name);
      if (key == "services") {
        return Map(v, path, [&](const std::string& name, int sv, const std::string& sp) {
          // operator[] creates the entry before its value is read, so a service written with a
          // null value still exists. Its fields stay unset and validation then reports the missing
          // type.
          return ServiceOf(sv, sp, f.services[name]);
        });
      }
      if (key == "domains") {
        return Seq(v, path, [&](int dv, const std::string& dp) {
          // The element is added before it is decoded, so a null list item still counts and keeps
          // later positions in step with the file; validation reports its missing name.
          f.domains.emplace_back();
          return DomainOf(dv, dp, f.domains.back());
        });
      }
      return base::Ok();
    }));
    return f;
  }

 private:
  using Fields = std::function<base::Status(const std::string&, int, const std::string&)>;

  base::Error Mismatch(int index, const std::string& path, std::string_view want) const {
    const Node& n = t_.At(index);
    std::string got = n.kind == Node::kScalar     ? base::Quote(n.value)
                      : n.kind == Node::kSequence ? std::string("a list")
                                                  : std::string("a mapping");
    return base::InvalidArgument(fmt::format("parse YAML: line {}: {}: cannot read {} as {}",
                                             t_.nodes[index].line, path, got, want));
  }

  static std::string Child(const std::string& path, std::string_view key) {
    return path.empty() ? std::string(key) : path + "." + std::string(key);
  }

  base::Status Map(int index, const std::string& path, const Fields& field) {
    const Node& n = t_.At(index);
    if (n.kind == Node::kNull) return base::Ok();
    if (n.kind != Node::kMapping)
      return Mismatch(index, path.empty() ? "stack file" : path, "a mapping");
    // Children alternate key and value: the key is at i, its value at i + 1. For four children the
    // loop visits i = 0 and i = 2, and the bound keeps a key without a value from being read past
    // the end.
    for (size_t i = 0; i + 1 < n.children.size(); i += 2) {
      const Node& k = t_.At(n.children[i]);
      if (k.kind != Node::kScalar) continue;  // a complex key names nothing the format defines
      VT_TRY(field(k.value, n.children[i + 1], Child(path, k.value)));
    }
    return base::Ok();
  }

  base::Status Seq(int index, const std::string& path,
                   const std::function<base::Status(int, const std::string&)>& item) {
    const Node& n = t_.At(index);
    if (n.kind == Node::kNull) return base::Ok();
    if (n.kind != Node::kSequence) return Mismatch(index, path, "a list");
    for (size_t i = 0; i < n.children.size(); ++i) {
      // List items extend the path by position, counted from zero, so the second port mapping of
      // web is services.web.ports[1].
      VT_TRY(item(n.children[i], fmt::format("{}[{}]", path, i)));
    }
    return base::Ok();
  }

  base::Status Text(int index, const std::string& path, std::string& out) {
    const Node& n = t_.At(index);
    if (n.kind == Node::kNull) return base::Ok();
    if (n.kind != Node::kScalar) return Mismatch(index, path, "a text");
    // Takes the scalar's text whether or not it was quoted, so a version of 1.10 stays "1.10" and
    // an env value of 80 becomes "80".
    out = n.value;
    return base::Ok();
  }

  base::Status Int(int index, const std::string& path, int& out) {
    const Node& n = t_.At(index);
    if (n.kind == Node::kNull) return base::Ok();
    // A quoted "80" is a text and is refused unless it carries the int tag.
    if (n.kind == Node::kScalar && (n.plain || n.tag == "tag:yaml.org,2002:int")) {
      std::string digits;
      for (char c : n.value) {
        // Underscores are digit separators: 1_000 reads as 1000.
        if (c != '_') digits += c;
      }
      int base_ = 10;
      // Steps over a sign so the prefix is found behind it. For -0x1F, start is 1, erasing the
      // prefix leaves -1F, and base 16 gives -31. 0o17 gives 15, while 010 has no prefix and stays
      // decimal 10.
      size_t start = (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) ? 1 : 0;
      if (digits.compare(start, 2, "0x") == 0)
        base_ = 16, digits.erase(start, 2);
      else if (digits.compare(start, 2, "0o") == 0)
        base_ = 8, digits.erase(start, 2);
      // Something must follow the sign or prefix. Without this test a bare 0x would leave an empty
      // string, which strtoll reads as 0 with `end` at the terminator.
      if (digits.size() > start) {
        // strtoll sets errno on overflow but never clears it, so an old value would reject a good
        // number.
        errno = 0;
        char* end = nullptr;
        const long long v = std::strtoll(digits.c_str(), &end, base_);
        // The whole text must be consumed, so 80a fails. The value is parsed as long long and then
        // checked against int: 3000000000 parses but is refused here instead of being cut down by
        // the cast.
        if (errno == 0 && end != nullptr && *end == '\0' && v >= INT_MIN && v <= INT_MAX) {
          out = static_cast<int>(v);
          return base::Ok();
        }
      }
    }
    return Mismatch(index, path, "an integer");
  }

  base::Status Real(int index, const std::string& path, double& out) {
    const Node& n = t_.At(index);
    if (n.kind == Node::kNull) return base::Ok();
    if (n.kind == Node::kScalar && (n.plain || n.tag == "tag:yaml.org,2002:float")) {
      errno = 0;
      char* end = nullptr;
      const double v = std::strtod(n.value.c_str(), &end);
      // strtod accepts "inf" and "nan", which isfinite turns away, and reports 1e999 through
      // errno. The empty text needs its own test because strtod would return 0 for it. A whole
      // number such as 2 is accepted.
      if (!n.value.empty() && errno == 0 && end != nullptr && *end == '\0' && std::isfinite(v)) {
        out = v;
        return base::Ok();
      }
    }
    return Mismatch(index, path, "a number");
  }

  base::Status Bool(int index, const std::string& path, bool& out) {
    const Node& n = t_.At(index);
    if (n.kind == Node::kNull) return base::Ok();
    // Only an unquoted or bool-tagged scalar counts, and only in the listed spellings: yes and Off
    // are read, while "yes" in quotes, yEs and 1 are refused.
    if (n.kind == Node::kScalar && (n.plain || n.tag == "tag:yaml.org,2002:bool")) {
      static const std::set<std::string> kTrue = {"true", "True", "TRUE", "yes", "Yes",
                                                  "YES",  "on",   "On",   "ON"};
      static const std::set<std::string> kFalse = {"false", "False", "FALSE", "no", "No",
                                                   "NO",    "off",   "Off",   "OFF"};
      // The comma operator assigns first and then returns Ok.
      if (kTrue.count(n.value)) return out = true, base::Ok();
      if (kFalse.count(n.value)) return out = false, base::Ok();
    }
    return Mismatch(index, path, "a boolean");
  }

  base::Status ServiceOf(int index, const std::string& path, Service& s) {
    return Map(
        index, path, [&](const std::string& key, int v, const std::string& p) -> base::Status {
          if (key == "type") return Text(v, p, s.type);
          if (key == "command") return Text(v, p, s.command);
          if (key == "image") return Text(v, p, s.image);
          if (key == "working_dir") return Text(v, p, s.working_dir);
          if (key == "port") return Int(v, p, s.port);
          if (key == "env") {
            return Map(v, p, [&](const std::string& name, int ev, const std::string& ep) {
              // A variable with a null value is still created, with an empty text.
              return Text(ev, ep, s.env[name]);
            });
          }
          if (key == "auto_restart") return Bool(v, p, s.auto_restart);
          if (key == "max_restarts") return Int(v, p, s.max_restarts);
          if (key == "health_check") return Text(v, p, s.health_check);
          if (key == "health_port") return Int(v, p, s.health_port);
          if (key == "cpu_limit") return Real(v, p, s.cpu_limit);
          if (key == "memory_limit_mb") return Int(v, p, s.memory_limit_mb);
          if (key == "ports") {
            return Seq(v, p, [&](int pv, const std::string& pp) {
              // The reference stays valid while this item is decoded, because the vector grows
              // again only at the next item. The volumes and routes below rely on the same order.
              PortMapping& m = s.ports.emplace_back();
              return Map(pv, pp,
                         [&](const std::string& k, int x, const std::string& xp) -> base::Status {
                           if (k == "container_port") return Int(x, xp, m.container_port);
                           if (k == "host_port") return Int(x, xp, m.host_port);
                           if (k == "protocol") return Text(x, xp, m.protocol);
                           return base::Ok();
                         });
            });
          }
          if (key == "volumes") {
            return Seq(v, p, [&](int vv, const std::string& vp) {
              VolumeMapping& m = s.volumes.emplace_back();
              return Map(vv, vp,
                         [&](const std::string& k, int x, const std::string& xp) -> base::Status {
                           if (k == "host_path") return Text(x, xp, m.host_path);
                           if (k == "container_path") return Text(x, xp, m.container_path);
                           if (k == "read_only") return Bool(x, xp, m.read_only);
                           return base::Ok();
                         });
            });
          }
          if (key == "networks") {
            return Seq(v, p, [&](int nv, const std::string& np) {
              // A null item leaves an empty network name in the list.
              return Text(nv, np, s.networks.emplace_back());
            });
          }
          return base::Ok();
        });
  }

  base::Status DomainOf(int index, const std::string& path, Domain& d) {
    return Map(
        index, path, [&](const std::string& key, int v, const std::string& p) -> base::Status {
          if (key == "name") return Text(v, p, d.name);
          if (key == "type") return Text(v, p, d.type);
          if (key == "routes") {
            return Seq(v, p, [&](int rv, const std::string& rp) {
              Route& r = d.routes.emplace_back();
              return Map(rv, rp,
                         [&](const std::string& k, int x, const std::string& xp) -> base::Status {
                           if (k == "path") return Text(x, xp, r.path);
                           if (k == "service") return Text(x, xp, r.service);
                           if (k == "websocket") return Bool(x, xp, r.websocket);
                           return base::Ok();
                         });
            });
          }
          return base::Ok();
        });
  }

  // A reference, not a copy: the tree must outlive the decoder, as the local one in Parse does.
  const Tree& t_;
};

}  // namespace

// Relies on the order of kServiceTypes: its first eight entries are taken as the process types.
// Inserting or moving an entry there changes the answer here, and with it what OwnedRef names and
// what a rollback stops.
bool IsProcessType(std::string_view type) {
  for (size_t i = 0; i < 8; ++i) {
    if (kServiceTypes[i] == type) return true;
  }
  return false;
}

// Explicit ASCII ranges keep the answer independent of the locale, and leaving out dots, slashes
// and spaces keeps a name to a single path component. Length is not checked here but in
// ValidationProblems.
bool IsValidStackName(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

base::Result<StackFile> Parse(std::string_view yaml_text) {
  VT_ASSIGN_OR_RETURN(Tree tree, yaml::ReadTree(yaml_text, kMaxYAMLNodes, kMaxYAMLDepth));
  return Decoder(tree).File();
}

// Never stops at the first problem, so one pass shows the user all that these checks find. An
// empty result means the file passed.
std::vector<std::string> ValidationProblems(const StackFile& f) {
  std::vector<std::string> problems;
  if (f.name.empty()) {
    problems.push_back("name is required");
  } else if (!IsValidStackName(f.name)) {
    problems.push_back(
        fmt::format("name {}: must contain only letters, numbers, hyphens, and underscores",
                    base::Quote(f.name)));
  } else if (f.name.size() > kMaxNameBytes) {
    problems.push_back(
        fmt::format("name {}: must be at most {} characters", base::Quote(f.name), kMaxNameBytes));
  }
  if (f.version.empty()) problems.push_back("version is required");
  if (f.services.empty()) problems.push_back("at least one service is required");

  // by_port collects who uses a port, and port_order remembers when each was first seen, so
  // conflicts are reported in that order and not by port number.
  std::map<int, std::vector<std::string>> by_port;
  std::vector<int> port_order;
  for (const auto& [name, s] : f.services) {
    const std::string q = base::Quote(name);
    // Service names become container names, process identifiers and cgroup directories.
    if (!IsValidStackName(name)) {
      problems.push_back(fmt::format(
          "service {}: name must contain only letters, numbers, hyphens, and underscores", q));
    } else if (name.size() > kMaxNameBytes) {
      problems.push_back(
          fmt::format("service {}: name must be at most {} characters", q, kMaxNameBytes));
    }
    if (s.type.empty()) {
      problems.push_back(fmt::format("service {}: type is required", q));
    } else if (std::find(std::begin(kServiceTypes), std::end(kServiceTypes), s.type) ==
               std::end(kServiceTypes)) {
      problems.push_back(fmt::format("service {}: unknown type {}", q, base::Quote(s.type)));
    }
    if (s.type == "docker") {
      if (s.image.empty()) {
        problems.push_back(fmt::format("service {}: image is required for docker type", q));
      }
    } else if (s.type == "static") {
      if (s.working_dir.empty()) {
        problems.push_back(fmt::format("service {}: working_dir is required for static type", q));
      }
    } else {
      // Each type other than "docker" and "static" lands here, an unknown one included, so a
      // single wrong type can bring up to three problems: the type, the command and the
      // working_dir.
      if (s.command.empty()) {
        problems.push_back(fmt::format("service {}: command is required for {} type", q, s.type));
      }
      if (s.working_dir.empty()) {
        problems.push_back(
            fmt::format("service {}: working_dir is required for {} type", q, s.type));
      }
    }
    // 0 means no port is set: it passes and never conflicts. -1 and 65536 are reported and kept
    // out of the conflict check.
    if (s.port < 0 || s.port > 65535) {
      problems.push_back(fmt::format("service {}: port {} out of range", q, s.port));
    } else if (s.port > 0) {
      auto& names = by_port[s.port];
      // operator[] has just made the list if the port is new, so an empty list marks its first
      // use.
      if (names.empty()) port_order.push_back(s.port);
      names.push_back(q);
    }
    for (size_t i = 0; i < s.volumes.size(); ++i) {
      if (s.volumes[i].host_path.empty()) {
        problems.push_back(fmt::format("service {}: volumes[{}]: host_path is required", q, i));
      }
      if (s.volumes[i].container_path.empty()) {
        problems.push_back(
            fmt::format("service {}: volumes[{}]: container_path is required", q, i));
      }
    }
  }
  for (int port : port_order) {
    const auto& names = by_port[port];
    // Two services on 8080 give one problem naming both, not one for each.
    if (names.size() > 1) {
      problems.push_back(
          fmt::format("port conflict on {}: services {}", port, base::Join(names, ", ")));
    }
  }
  for (const Domain& d : f.domains) {
    if (d.name.empty()) problems.push_back("domain: name is required");
    const std::string q = base::Quote(d.name);
    // An empty type fails here too, as it is neither of the two.
    if (d.type != "magic" && d.type != "public") {
      problems.push_back(fmt::format("domain {}: type must be 'magic' or 'public'", q));
    }
    for (const Route& r : d.routes) {
      // The route must name a key of `services` exactly; a route without a service is reported as
      // unknown service "".
      if (!f.services.count(r.service)) {
        problems.push_back(fmt::format("domain {}: route references unknown service {}", q,
                                       base::Quote(r.service)));
      }
      if (r.path.empty()) problems.push_back(fmt::format("domain {}: route path is required", q));
    }
  }
  return problems;
}

// Puts each problem on its own line under the heading. A file that holds only a valid name yields
// two: version is required, and at least one service is required.
base::Status Validate(const StackFile& f) {
  const std::vector<std::string> problems = ValidationProblems(f);
  if (problems.empty()) return base::Ok();
  std::string text = "stack validation failed:";
  for (const std::string& p : problems) text += "\n  - " + p;
  return base::InvalidArgument(std::move(text));
}

}  // namespace vt::stack
