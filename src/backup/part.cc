/*
 * Builds the backup manager from the node's configuration and puts it behind HTTP routes and the
 * event feed. NewPart is the way in: it takes the settings from ConfigFromNode, adds the restore
 * callback, and hands the finished manager to BackupPart, which owns it from then on. Requests
 * reach the manager through the handler, while the feed reads from the manager directly, so both
 * work on the same instance.
 */
#include "backup/part.h"

#include "backup/audit_specs.h"
#include "backup/events.h"
#include "backup/handlers.h"
#include "base/log.h"
#include "config/config.h"

namespace vt::backup {
namespace {

using module::ChainKind;

class BackupPart final : public module::Part {
 public:
  explicit BackupPart(std::unique_ptr<Manager> manager)
      : manager_(std::move(manager)), handler_(*manager_) {}

  std::string_view Name() const override { return "backup manager"; }

  void RegisterRoutes(module::RouteRegistrar& routes) override {
    Handler* h = &handler_;
    // Turns a Handler method into a plain callable. It captures the raw address of handler_, so
    // the part must stay alive as long as a registered route can still be called.
    auto bind = [h](void (Handler::*fn)(http::ResponseWriter&, http::Request&)) {
      return [h, fn](http::ResponseWriter& w, http::Request& r) { (h->*fn)(w, r); };
    };
    routes.AddAudited("POST /api/v1/backups", ChainKind::kMutationJSON, "manage_backups",
                      kAuditCreate, bind(&Handler::HandleCreate));
    routes.Add("GET /api/v1/backups", ChainKind::kViewer, "view_backups",
               bind(&Handler::HandleList));
    routes.AddAudited("DELETE /api/v1/backups/{name}", ChainKind::kMutation, "manage_backups",
                      kAuditDelete, bind(&Handler::HandleDelete));
    routes.AddAudited("POST /api/v1/backups/{name}/restore", ChainKind::kMutationJSON,
                      "manage_backups", kAuditRestore, bind(&Handler::HandleRestore));
    // The handler also requires the administrator role.
    routes.AddAudited("POST /api/v1/backups/rotate-key", ChainKind::kMutationJSON, "manage_backups",
                      kAuditRotateKey, bind(&Handler::HandleRotateKey));
  }

  void AddEvents(const module::EventScope& /*scope*/, std::vector<module::Event>& out) override {
    for (module::Event& e : ArchiveEvents(*manager_)) out.push_back(std::move(e));
  }

 private:
  // Must stay declared before handler_: members are built in this order and destroyed in reverse,
  // so the handler gets a ready manager and is gone before the manager is.
  std::unique_ptr<Manager> manager_;
  Handler handler_;
};

}  // namespace

Config ConfigFromNode(const config::Config& cfg) {
  Config out;
  out.backup_dir = cfg.data_dir.empty() ? "/var/lib/morvek/backups" : cfg.data_dir + "/backups";
  out.db_path = cfg.db_path.empty() ? "/var/lib/morvek/vantrell.db" : cfg.db_path;
  out.encryption_passphrase = cfg.backup_encryption_passphrase;
  // Beside the backup directory, not in it: archives are copied off the node, the key is not.
  out.key_file =
      (cfg.data_dir.empty() ? std::string("/var/lib/morvek") : cfg.data_dir) + "/backup.key";
  // An unset directory is left out rather than added as an empty path, so data_dirs may end up
  // empty.
  if (!cfg.mail_dir.empty()) out.data_dirs.push_back(cfg.mail_dir);
  if (!cfg.compose_dir.empty()) out.data_dirs.push_back(cfg.compose_dir);
  out.retention_count = cfg.backup_retention_count;
  out.retention_days = cfg.backup_retention_age;
  return out;
}

std::unique_ptr<module::Part> NewPart(const config::Config& cfg, store::Store& store,
                                      const base::Clock& clock,
                                      std::function<void()> after_restore) {
  Config config = ConfigFromNode(cfg);
  // The callback has no place in the node's configuration, so it is set here, before config is
  // moved into the manager.
  config.after_restore = std::move(after_restore);
  auto manager = Manager::New(std::move(config), store, clock);
  if (!manager) {
    base::Logf("[vantrell] backup manager unavailable: {}", manager.error().message());
    return nullptr;
  }
  return std::make_unique<BackupPart>(std::move(manager).value());
}

}  // namespace vt::backup
