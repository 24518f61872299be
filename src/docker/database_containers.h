// Database containers: how a managed database of the method "docker" becomes one container of
// its engine's image (port, data mount point, environment, the Redis start command), and the
// by-id operations with which the managed databases drive them. Pure functions and calls on a
// Client; thread-safe.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "docker/client.h"

namespace vt::docker {

struct DatabaseContainerConfig {
  std::string name;  // the container is "morvek-db-<name>"
  std::string type;
  std::string image;
  int64_t port = 0;  // host port on 127.0.0.1
  std::vector<std::string> env;
  std::string command;  // empty: the image's own
  std::string data_dir;
  std::string username;
  int64_t memory_limit_mb = 0;  // 0: 1024
  double cpu_limit = 0;         // 0: 1.0
  // The user the database belongs to: its container joins that owner's database network
  // (DatabaseNetworkName) and no other, never the engine's default bridge.
  std::string owner_id;
};

// The label that names the owner of a database network.
inline constexpr std::string_view kDatabaseOwnerLabel = "morvek.database-owner";

// The network of one owner's databases: "mv_db_" and the owner's identifier (each character
// outside letters, digits, "_", "." and "-" made "_"; "unowned" for none). The owner's stack and
// project containers join it where it exists, so they reach the owner's databases by container
// name; no other tenant's container does.
std::string DatabaseNetworkName(std::string_view owner_id);
// The labels the owner's database network carries.
std::map<std::string, std::string> DatabaseNetworkLabels(std::string_view owner_id);

struct EngineDefaults {
  const char* image;  // "" for a type outside the table
  int port;
  const char* data_mount;
};
// The engine table; a type outside it gets port 5432 and "/data", no image.
EngineDefaults EngineFor(const std::string& type);

// The environment that creates the engine's user, password and first database. Redis reads its
// password from REDIS_PASSWORD (see DatabaseCommand), so no command line carries it.
std::vector<std::string> BuildDatabaseEnv(const std::string& type, const std::string& user,
                                          const std::string& password, const std::string& database);
// The start command: for Redis with a password, a configuration written from the environment
// to redis-server's standard input; otherwise empty (the image's own command).
std::string BuildDatabaseCommand(const std::string& type, const std::string& password);

// Creates (not starts) the container on its owner's database network, made first when missing;
// errors as "create container: %v".
base::Result<std::string> CreateDatabaseContainer(Client& client, const Ctx& ctx,
                                                  const DatabaseContainerConfig& cfg);

}  // namespace vt::docker
