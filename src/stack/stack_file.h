// The stack file: a YAML document naming a stack, its services (containers, supervised host
// processes, static sites) and the domains routed to them. Parse reads it within fixed bounds
// (node count, nesting depth, no repeated keys), Validate reports every problem at once, and
// WriteStackFile writes one in the canonical form that generated stacks use. Stateless and
// safe from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace vt::stack {

// Limits of Parse on the tree below the document's root node.
inline constexpr int kMaxYAMLNodes = 1000;
inline constexpr int kMaxYAMLDepth = 10;
// The longest stack and service names: they become parts of container names, process
// identifiers and cgroup directory names.
inline constexpr size_t kMaxNameBytes = 64;

struct PortMapping {
  int container_port = 0;
  int host_port = 0;
  std::string protocol;  // "udp" selects UDP; anything else means TCP
};

struct VolumeMapping {
  std::string host_path;
  std::string container_path;
  bool read_only = false;
};

struct Service {
  std::string type;  // one of kServiceTypes
  std::string command;
  std::string image;
  std::string working_dir;
  int port = 0;
  std::map<std::string, std::string> env;
  bool auto_restart = false;
  int max_restarts = 0;
  std::string health_check;
  int health_port = 0;
  double cpu_limit = 0;
  int memory_limit_mb = 0;
  std::vector<PortMapping> ports;
  std::vector<VolumeMapping> volumes;
  std::vector<std::string> networks;
};

struct Route {
  std::string path;
  std::string service;
  bool websocket = false;
};

struct Domain {
  std::string name;
  std::string type;  // "magic" or "public"
  std::vector<Route> routes;
};

struct StackFile {
  std::string version;
  std::string name;
  std::map<std::string, Service> services;  // by service name (the stack name's pattern)
  std::vector<Domain> domains;
};

// The ten service types; the first eight run as supervised host processes.
inline constexpr std::string_view kServiceTypes[] = {
    "nodejs", "python", "go", "java", "rust", "dotnet", "ruby", "custom", "static", "docker"};
bool IsProcessType(std::string_view type);

// True for one or more ASCII letters, digits, "_" or "-": the names that may become directory,
// container and process names.
bool IsValidStackName(std::string_view name);

// Reads the first YAML document of `yaml`. Errors (InvalidArgument): "parse YAML: ..." for a
// syntax error, a repeated key or a value of the wrong type; "empty YAML document"; the two
// "YAML bomb detected: ..." refusals. Undefined keys are ignored. Does not validate.
base::Result<StackFile> Parse(std::string_view yaml);

// Every problem of the file, in the documented order, as one error
// "stack validation failed:\n  - <problem>\n  - ..."; Ok when there is none. Services are
// examined in name order.
base::Status Validate(const StackFile& file);

// The problems themselves, in the order Validate reports them.
std::vector<std::string> ValidationProblems(const StackFile& file);

// The stack file as YAML: keys in the order of the format, the required keys always written,
// every other key left out when its value is empty, zero or false. Parse(WriteStackFile(f))
// gives back f. Fails with "write stack file: %s is not valid UTF-8" for a text that YAML
// cannot hold.
base::Result<std::string> WriteStackFile(const StackFile& file);

}  // namespace vt::stack
