/*
 * Turns a database description into the create request for one container. The engine table
 * supplies the port inside the container and the data mount point, while image, environment and
 * command are taken from the caller's config as they stand. For Redis the environment and the
 * command must agree, because the command reads the variable that the environment sets. Creation
 * first ensures the owner's network and only then asks the Client for the container, so a network
 * failure ends the call before a container is requested.
 */
#include "docker/database_containers.h"

namespace vt::docker {

EngineDefaults EngineFor(const std::string& type) {
  if (type == "postgresql") return {"postgres:16-alpine", 5432, "/var/lib/postgresql/data"};
  if (type == "mysql") return {"mysql:8.0", 3306, "/var/lib/mysql"};
  if (type == "mariadb") return {"mariadb:11", 3306, "/var/lib/mysql"};
  if (type == "redis") return {"redis:7-alpine", 6379, "/data"};
  if (type == "mongodb") return {"mongo:7", 27017, "/data/db"};
  return {"", 5432, "/data"};
}

std::vector<std::string> BuildDatabaseEnv(const std::string& type, const std::string& user,
                                          const std::string& password,
                                          const std::string& database) {
  if (type == "postgresql") {
    return {"POSTGRES_USER=" + user, "POSTGRES_PASSWORD=" + password, "POSTGRES_DB=" + database};
  }
  // The one password is given both to the root account and to the named user; MariaDB below does
  // the same under its own variable names.
  if (type == "mysql") {
    return {"MYSQL_ROOT_PASSWORD=" + password, "MYSQL_DATABASE=" + database, "MYSQL_USER=" + user,
            "MYSQL_PASSWORD=" + password};
  }
  if (type == "mariadb") {
    return {"MARIADB_ROOT_PASSWORD=" + password, "MARIADB_DATABASE=" + database,
            "MARIADB_USER=" + user, "MARIADB_PASSWORD=" + password};
  }
  if (type == "mongodb") {
    return {"MONGO_INITDB_ROOT_USERNAME=" + user, "MONGO_INITDB_ROOT_PASSWORD=" + password,
            "MONGO_INITDB_DATABASE=" + database};
  }
  // BuildDatabaseCommand tests the same condition, so its shell script is produced only when this
  // variable is set. Changing one test without the other would break the pair.
  if (type == "redis" && !password.empty()) return {"REDIS_PASSWORD=" + password};
  return {};
}

std::string BuildDatabaseCommand(const std::string& type, const std::string& password) {
  if (type != "redis" || password.empty()) return "";
  // The password stays in the environment: the shell quotes it for redis's configuration
  // parser (backslash and double quote escaped) and hands the configuration to standard input;
  // exec leaves redis-server as the container's first process, so it gets the stop signal.
  return "p=$(printf '%s' \"$REDIS_PASSWORD\" | sed 's/[\\\\\"]/\\\\&/g'); "
         "exec redis-server - <<EOF\nrequirepass \"$p\"\nEOF\n";
}

std::string DatabaseNetworkName(std::string_view owner_id) {
  std::string name = "mv_db_";
  if (owner_id.empty()) return name + "unowned";
  for (char c : owner_id) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '_' || c == '.' || c == '-';
    // Works byte by byte: "a/b" becomes "mv_db_a_b", and a character of several UTF-8 bytes
    // becomes that many underscores.
    name += plain ? c : '_';
  }
  return name;
}

// The label keeps the identifier unaltered, where the network's name may have had characters
// replaced.
std::map<std::string, std::string> DatabaseNetworkLabels(std::string_view owner_id) {
  return {{std::string(kDatabaseOwnerLabel), std::string(owner_id)}};
}

base::Result<std::string> CreateDatabaseContainer(Client& client, const Ctx& ctx,
                                                  const DatabaseContainerConfig& cfg) {
  const EngineDefaults engine = EngineFor(cfg.type);
  CreateRequest req;
  req.name = "morvek-db-" + cfg.name;
  req.image = cfg.image;
  req.command = cfg.command;
  req.env = cfg.env;
  // Container port first, host port second: a MariaDB published on 3310 gives {3306, 3310, "tcp"}.
  req.ports = {{engine.port, cfg.port, "tcp"}};
  // Without a data directory no volume is requested at all, rather than one with an empty host
  // path.
  if (!cfg.data_dir.empty()) req.volumes = {{cfg.data_dir, engine.data_mount, false}};
  req.database_data = true;  // its data directory lies in the node's database tree
  req.memory_mb = cfg.memory_limit_mb == 0 ? 1024 : cfg.memory_limit_mb;
  req.cpu_limit = cfg.cpu_limit == 0 ? 1.0 : cfg.cpu_limit;
  const std::string network = DatabaseNetworkName(cfg.owner_id);
  if (auto st = client.EnsureOwnedNetwork(ctx, network, DatabaseNetworkLabels(cfg.owner_id),
                                          "the databases of their owner");
      !st) {
    return base::Wrap(st.error(), "create container: ensure network " + network);
  }
  req.networks = {network};
  auto id = client.CreateContainer(ctx, req);
  if (!id) return base::Wrap(id.error(), "create container");
  return id;
}

}  // namespace vt::docker
