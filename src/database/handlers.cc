/*
 * Answers the HTTP routes that list, create, show, change, delete, start, stop and measure managed
 * databases. RegisterRoutes binds the routes to methods of one shared Handlers object, which works
 * on two sides: the store keeps the rows, and the Manager runs the engine behind them. Requests
 * for a single database first pass through Visible, which checks ownership and refreshes the
 * status, and end early when it has already answered. Changes touch both sides in an order that
 * differs by operation: create, start, stop and restart go to the Manager first, update and delete
 * to the store first.
 */
#include "database/handlers.h"

#include <fmt/format.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/time.h"
#include "crypto/bcrypt.h"
#include "crypto/id.h"
#include "database/audit_specs.h"
#include "http/error_reply.h"
#include "http/request_body.h"
#include "http/send.h"
#include "module/caller.h"
#include "store/users.h"
#include "text/validation.h"

namespace vt::database {
namespace {

using base::Json;
using module::ChainKind;

constexpr size_t kMaxPasswordBytes = 72;  // bcrypt reads no further

void BadRequest(http::ResponseWriter& w, std::string_view message) {
  http::SendError(w, 400, "BAD_REQUEST", message);
}
void NotFound(http::ResponseWriter& w) {
  http::SendError(w, 404, "NOT_FOUND", "database not found");
}

// Builds the reply member by member rather than from the whole row, so password_hash stays out.
// The image is shown for a single database and left out of lists.
Json ResponseJSON(const Database& d, bool with_image) {
  Json j = {{"id", d.id}, {"name", d.name}, {"type", d.type}, {"method", d.method}};
  if (with_image) j["image"] = d.image;
  j["port"] = d.port;
  j["admin_ui"] = d.admin_ui;
  j["username"] = d.username;
  j["data_dir"] = d.data_dir;
  j["owner_id"] = d.owner_id;
  j["status"] = d.status;
  j["created_at"] = base::TimeJSON(d.created_at);
  return j;
}

// Holds the state the route callbacks share. The Manager and the Store are kept by reference and
// must outlive the routes; the data directory is copied.
class Handlers {
 public:
  Handlers(Manager& m, store::Store& store, std::string data_dir)
      : m_(m), store_(store), data_dir_(std::move(data_dir)) {}

  // The row of the path's id when the caller may see it; answers and returns nothing else.
  std::optional<Database> Visible(http::ResponseWriter& w, const http::Request& r) {
    const std::string id = r.PathValue("id");
    if (id.empty()) {
      BadRequest(w, "database ID required");
      return std::nullopt;
    }
    auto row = store::GetDatabase(store_, id);
    // A row of another owner gets the same 404 as a missing one, so the reply does not reveal that
    // the id exists.
    if (!row || (!module::SessionIsAdmin(r) && row->owner_id != module::SessionUserID(r))) {
      NotFound(w);
      return std::nullopt;
    }
    // Refresh takes a vector, so the single row is wrapped, updated in place and moved out again.
    std::vector<Database> one{std::move(row).value()};
    Refresh(one);
    return std::move(one.front());
  }

  // Brings the rows in line with the engine, as a stack's record is on every read: a container
  // removed or stopped behind the node's back shows, and the changed status is stored.
  void Refresh(std::vector<Database>& rows) {
    std::vector<std::string> ids;
    for (const Database& d : rows) ids.push_back(d.id);
    const std::map<std::string, std::string> changed = m_.Reconcile(ids);
    for (Database& d : rows) {
      auto it = changed.find(d.id);
      if (it == changed.end()) continue;
      d.status = it->second;
      // A failed write is logged and not returned, so the read still answers, with the new status
      // already in the row handed back.
      if (auto st = UpdateRow(d.id, Json{{"status", d.status}}); !st) {
        base::Logf("[database] store the reconciled status of {}: {}", d.id, st.error().message());
      }
    }
  }

  void List(http::ResponseWriter& w, http::Request& r) {
    std::string owner = r.Query("owner_id");
    // For anyone but an admin the owner_id query is overwritten, so asking for another user's
    // databases lists the caller's own. An admin who gives none takes the listing without an owner
    // filter.
    if (!module::SessionIsAdmin(r)) owner = module::SessionUserID(r);
    auto rows = owner.empty() ? store::ListDatabasesPaged(store_, 0, 0)
                              : store::ListDatabasesByOwner(store_, owner);
    if (!rows) return http::SendErrorFor(w, rows.error(), "failed to list databases");
    Refresh(*rows);
    Json out = Json::array();
    for (const auto& d : *rows) out.push_back(ResponseJSON(d, false));
    http::SendJSON(w, 200, out);
  }

  void Create(http::ResponseWriter& w, http::Request& r) {
    auto body = http::ParseObjectBody(r);
    store::DatabaseConfig req;
    // data_dir must be text when sent, but its value is dropped; the node derives the path itself
    // below.
    std::string ignored_dir;
    if (!body) return BadRequest(w, "invalid JSON");
    // A null body leaves the fields at their defaults and goes on to the same checks as an object
    // with no members.
    if (!body->is_null()) {
      if (!http::ReadTextMember(*body, "name", &req.name) ||
          !http::ReadTextMember(*body, "type", &req.type) ||
          !http::ReadTextMember(*body, "method", &req.method) ||
          !http::ReadTextMember(*body, "image", &req.image) ||
          !http::ReadIntMember(*body, "port", &req.port) ||
          !http::ReadTextMember(*body, "username", &req.username) ||
          !http::ReadTextMember(*body, "password", &req.password) ||
          !http::ReadTextMember(*body, "data_dir", &ignored_dir) ||
          !http::ReadTextMember(*body, "owner_id", &req.owner_id)) {
        return BadRequest(w, "invalid JSON");
      }
    }
    if (auto st = req.Validate(); !st) return BadRequest(w, st.error().message());
    if (req.password.empty()) return BadRequest(w, "password is required");
    if (auto st = text::ValidatePassword(req.password); !st) {
      return BadRequest(w, st.error().message());
    }
    // The limit counts bytes, not characters: 40 letters of two bytes each make 80 and are
    // refused. Without it the hashing step would cut the password, and a shorter one would match.
    if (req.password.size() > kMaxPasswordBytes) {
      return BadRequest(w, "password must be at most 72 bytes");
    }
    // Operators own what they create; an admin may name another owner.
    const std::string caller = module::SessionUserID(r);
    if (!module::SessionIsAdmin(r) || req.owner_id.empty()) req.owner_id = caller;
    auto owner = store::GetUserByID(store_, req.owner_id);
    if (!owner) return BadRequest(w, "owner_id names no user");
    // Zero or less means no limit. With a limit of 3, a user holding 2 may create one more and a
    // user holding 3 gets 403.
    if (owner->max_databases > 0) {
      auto mine = store::ListDatabasesByOwner(store_, req.owner_id);
      if (!mine) return http::SendErrorFor(w, mine.error(), "failed to count databases");
      if (static_cast<int64_t>(mine->size()) >= owner->max_databases) {
        return http::SendError(w, 403, "FORBIDDEN",
                               fmt::format("database limit reached ({})", owner->max_databases));
      }
    }
    // Hash and id are made before the directory and the engine are touched, so a failure here
    // leaves nothing to undo. The row keeps the hash; the plain password goes to the Manager.
    auto hash = crypto::HashPassword(req.password);
    if (!hash) return http::SendInternalError(w, "failed to hash password", hash.error());
    auto id = crypto::GenerateID();
    if (!id) {
      return http::SendError(w, 500, "INTERNAL_ERROR",
                             "failed to generate secure ID: " + id.error().message());
    }
    Database db;
    db.id = *id;
    db.name = req.name;
    db.type = req.type;
    db.method = req.method;
    db.image = req.image;
    db.port = req.port;
    db.username = req.username;
    db.password_hash = *hash;
    db.owner_id = req.owner_id;
    db.status = "stopped";
    // Other methods leave data_dir empty, which the cleanup below uses to tell that there is no
    // directory to remove.
    if (db.method == "docker") {
      auto dir = store::DatabaseDataDir(data_dir_, db.id);
      // The data directory is the node's own: its failure is never the request's fault.
      if (!dir) return http::SendInternalError(w, "failed to prepare data directory", dir.error());
      if (auto st = base::MakeDirs(*dir, 0750); !st) {
        return http::SendInternalError(w, "failed to prepare data directory", st.error());
      }
      db.data_dir = *dir;
    }
    if (auto st = m_.CreateDatabase(db, req.password); !st) {
      // The directory made above is still empty: a refused database leaves nothing behind.
      if (!db.data_dir.empty()) ::rmdir(db.data_dir.c_str());
      // A name or a host port another database holds: the caller can pick another.
      if (st.error().code() == base::ErrorCode::kAlreadyExists) {
        return http::SendError(w, 409, "CONFLICT", st.error().message());
      }
      return http::SendStepFailure(w, "failed to provision database", st.error());
    }
    db.created_at = base::Time::Now();
    // The row is written last, once the engine side exists. If that fails the engine side is told
    // to delete the database again, and the result is dropped because the reply is an error either
    // way.
    if (auto st = store::CreateDatabase(store_, db); !st) {
      (void)m_.DeleteDatabase(db.id);
      // The store's text is the engine's (constraint and table names): it goes to the log.
      return http::SendInternalError(w, "failed to create database record", st.error());
    }
    http::SendJSON(
        w, 201, Json{{"id", db.id}, {"name", db.name}, {"type", db.type}, {"status", db.status}});
  }

  void Get(http::ResponseWriter& w, http::Request& r) {
    auto db = Visible(w, r);
    if (db) http::SendJSON(w, 200, ResponseJSON(*db, true));
  }

  void Update(http::ResponseWriter& w, http::Request& r) {
    auto db = Visible(w, r);
    if (!db) return;
    auto body = http::ParseObjectBody(r);
    if (!body || !body->is_object()) return BadRequest(w, "invalid JSON");
    // Members other than port, status and admin_ui are passed over in silence:
    // {"name":"x","port":5433} keeps just the port. This puts the id, the owner and the password
    // hash out of reach of an update.
    Json kept = Json::object();
    for (const auto& [key, v] : body->items()) {
      if (key == "port") {
        // The type test must come first, since get on a text value throws. 5432.0 is refused as a
        // floating-point number, and an unsigned value past the int64_t range turns negative and
        // fails the lower bound.
        if (!v.is_number_integer() || v.get<int64_t>() < 1 || v.get<int64_t>() > 65535) {
          return BadRequest(w, "port must be a whole number between 1 and 65535");
        }
        kept[key] = v;
      } else if (key == "status" || key == "admin_ui") {
        if (!v.is_string()) return BadRequest(w, key + " must be text");
        kept[key] = v;
      }
    }
    if (base::Status st = UpdateRow(db->id, kept); !st) {
      return http::SendInternalError(w, "failed to update database", st.error());
    }
    if (!m_.UpdateDatabase(db->id, kept)) {
      return http::SendError(w, 500, "INTERNAL_ERROR", "failed to update database manager");
    }
    http::SendJSON(w, 200, Json{{"status", "updated"}});
  }

  void Delete(http::ResponseWriter& w, http::Request& r) {
    auto db = Visible(w, r);
    if (!db) return;
    // Once the row is gone callers can no longer reach the database, so a container that fails to
    // go is logged and the reply is still a success.
    if (base::Status st = store::DeleteDatabase(store_, db->id); !st) {
      return http::SendInternalError(w, "failed to remove database record", st.error());
    }
    if (auto st = m_.DeleteDatabase(db->id); !st) {
      base::Logf("[database] warning: failed to delete container for {}: {}", db->id,
                 st.error().message());
    }
    http::SendJSON(w, 200, Json{{"status", "deleted"}});
  }

  void Action(http::ResponseWriter& w, http::Request& r, std::string_view op) {
    auto db = Visible(w, r);
    if (!db) return;
    // Text other than start or stop means restart; RegisterRoutes passes just these three words.
    base::Status st = op == "start"  ? m_.StartDatabase(db->id)
                      : op == "stop" ? m_.StopDatabase(db->id)
                                     : m_.RestartDatabase(db->id);
    if (!st) return http::SendStepFailure(w, fmt::format("failed to {} database", op), st.error());
    // The stored status and the reply use different words: a restart stores "running" and answers
    // "restarted".
    const std::string status = op == "stop" ? "stopped" : "running";
    if (base::Status st = UpdateRow(db->id, Json{{"status", status}}); !st) {
      return http::SendInternalError(w, "failed to update database status", st.error());
    }
    http::SendJSON(w, 200,
                   Json{{"status", op == "start"  ? "started"
                                   : op == "stop" ? "stopped"
                                                  : "restarted"}});
  }

  void Stats(http::ResponseWriter& w, http::Request& r) {
    auto db = Visible(w, r);
    if (!db) return;
    auto stats = m_.GetDatabaseStats(db->id);
    if (!stats) return http::SendStepFailure(w, "failed to get database stats", stats.error());
    http::SendJSON(w, 200, *stats);
  }

 private:
  base::Status UpdateRow(const std::string& id, const Json& members) {
    // Members that do not convert end here with an error, before the store is asked to write.
    VT_ASSIGN_OR_RETURN(store::ChangeTable changes, store::ChangesFromJSON(members));
    return store::UpdateDatabase(store_, id, changes);
  }

  Manager& m_;
  store::Store& store_;
  std::string data_dir_;
};

}  // namespace

void RegisterRoutes(module::RouteRegistrar& routes, Manager& manager, store::Store& store,
                    const std::string& data_dir) {
  // The callbacks hold copies of this pointer, so the Handlers object lives on after this function
  // returns, as long as a route keeps one.
  auto h = std::make_shared<Handlers>(manager, store, data_dir);
  using H = http::ResponseWriter;
  using R = http::Request;
  const char* v = "view_databases";
  const char* m = "manage_databases";
  routes.Add("GET /api/v1/databases", ChainKind::kViewer, v, [h](H& w, R& r) { h->List(w, r); });
  routes.AddAudited("POST /api/v1/databases", ChainKind::kMutationJSON, m, kAuditCreate,
                    [h](H& w, R& r) { h->Create(w, r); });
  routes.Add("GET /api/v1/databases/{id}", ChainKind::kViewer, v,
             [h](H& w, R& r) { h->Get(w, r); });
  routes.AddAudited("PUT /api/v1/databases/{id}", ChainKind::kMutationJSON, m, kAuditUpdate,
                    [h](H& w, R& r) { h->Update(w, r); });
  routes.AddAudited("DELETE /api/v1/databases/{id}", ChainKind::kMutation, m, kAuditDelete,
                    [h](H& w, R& r) { h->Delete(w, r); });
  routes.AddAudited("POST /api/v1/databases/{id}/start", ChainKind::kMutationJSON, m, kAuditStart,
                    [h](H& w, R& r) { h->Action(w, r, "start"); });
  routes.AddAudited("POST /api/v1/databases/{id}/stop", ChainKind::kMutationJSON, m, kAuditStop,
                    [h](H& w, R& r) { h->Action(w, r, "stop"); });
  routes.AddAudited("POST /api/v1/databases/{id}/restart", ChainKind::kMutationJSON, m,
                    kAuditRestart, [h](H& w, R& r) { h->Action(w, r, "restart"); });
  routes.Add("GET /api/v1/databases/{id}/stats", ChainKind::kViewer, v,
             [h](H& w, R& r) { h->Stats(w, r); });
}

}  // namespace vt::database
