#include "ftp/handlers.h"

#include <grp.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <string>

#include "base/json.h"
#include "ftp/audit_specs.h"
#include "http/error_reply.h"
#include "http/request_body.h"
#include "http/send.h"
#include "module/caller.h"
#include "store/ftp.h"
#include "store/users.h"

namespace vt::ftp {
namespace {

void BadRequest(http::ResponseWriter& w, std::string_view message) {
  http::SendError(w, 400, "BAD_REQUEST", message);
}

// The create body; unknown members are ignored, a known one of the wrong type is refused.
bool DecodeCreate(const base::Json& obj, store::FTPUser* out) {
  if (!http::ReadTextMember(obj, "user_id", &out->user_id) ||
      !http::ReadTextMember(obj, "home_dir", &out->home_dir) ||
      !http::ReadIntMember(obj, "max_bandwidth", &out->max_bandwidth) ||
      !http::ReadIntMember(obj, "max_disk_mb", &out->max_disk_mb)) {
    return false;
  }
  auto it = obj.find("active");
  if (it != obj.end() && !it->is_null()) {
    if (!it->is_boolean()) return false;
    out->active = it->get<bool>();
  }
  return true;
}

// The stored members of an update each hold a value of its column's kind; anything else would
// be stored as a value the server reads as 0 or false.
base::Status CheckUpdateTypes(const base::Json& obj) {
  for (const auto& [key, value] : obj.items()) {
    if (key == "home_dir" && !value.is_string()) {
      return base::InvalidArgument("home_dir must be a text");
    }
    if ((key == "max_bandwidth" || key == "max_disk_mb") && !value.is_number_integer()) {
      return base::InvalidArgument(key + " must be a whole number");
    }
    if (key == "active" && !value.is_boolean()) {
      return base::InvalidArgument("active must be true or false");
    }
  }
  return base::Ok();
}

// The account a path is looked at as: one with no rights of its own, which the services of
// the node run as too.
constexpr uid_t kNobody = 65534;

// Whether `path` can be examined by an account without rights of its own. A node running as
// root would see every path of the host, and its answer would tell the caller which exist; an
// account without rights sees only what every account may see. A node that is not root looks
// with its own rights.
bool VisibleToAnyAccount(const std::string& path) {
  struct stat st {};
  if (::geteuid() != 0) return ::stat(path.c_str(), &st) == 0;
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    // Only system calls from here: the child of a threaded process.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
        ::setresuid(kNobody, kNobody, kNobody) != 0) {
      ::_exit(2);
    }
    ::_exit(::stat(path.c_str(), &st) == 0 ? 0 : 1);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Operators manage FTP access of their own panel user only; administrators manage everyone's.
bool MayManage(http::ResponseWriter& w, const http::Request& r, std::string_view user_id) {
  if (module::SessionIsAdmin(r) || module::SessionUserID(r) == user_id) return true;
  http::SendError(w, 403, "FORBIDDEN",
                  "only an administrator can manage another user's FTP access");
  return false;
}

}  // namespace

base::Status ValidateHomeDir(std::string_view path) {
  if (path.find("..") != std::string_view::npos) {
    return base::InvalidArgument("home_dir must not contain path traversal (..)");
  }
  if (path.empty() || path.front() != '/') {
    return base::InvalidArgument("home_dir must be an absolute path");
  }
  // The message leaves the path out: the client sent it, and a reply naming a host path would
  // be replaced by the generic internal-error text, which tells the user nothing. A path that
  // exists but that an account without rights cannot reach is told apart from a missing one,
  // so the user knows to open up the directories on its way rather than to create it.
  const std::string p(path);
  if (!VisibleToAnyAccount(p)) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) {
      return base::InvalidArgument(std::string(kHomeOutOfReach));
    }
    return base::InvalidArgument("home directory does not exist");
  }
  return base::Ok();
}

void Handler::HandleListUsers(http::ResponseWriter& w, http::Request&) {
  auto users = store::ListFTPUsers(store_);
  if (!users) {
    http::SendErrorAs(w, 500, "INTERNAL_ERROR", users.error());
    return;
  }
  base::Json list(nullptr);
  for (const store::FTPUser& u : *users) list.push_back(store::ToJSON(u));
  http::SendJSON(w, 200, list);
}

void Handler::HandleCreateUser(http::ResponseWriter& w, http::Request& r) {
  store::FTPUser u;
  auto body = http::ParseObjectBody(r);
  if (!body || !DecodeCreate(*body, &u)) {
    BadRequest(w, "invalid JSON");
    return;
  }
  if (u.user_id.empty()) {
    BadRequest(w, "user_id is required");
    return;
  }
  if (u.home_dir.empty()) {
    BadRequest(w, "home_dir is required");
    return;
  }
  if (!MayManage(w, r, u.user_id)) return;
  if (auto st = ValidateHomeDir(u.home_dir); !st) {
    BadRequest(w, st.error().message());
    return;
  }
  if (auto st = store::UserExists(store_, u.user_id); !st) {
    if (store::IsUserNotFound(st.error())) {
      BadRequest(w, "user_id does not exist");
    } else {
      http::SendErrorAs(w, 500, "INTERNAL_ERROR", st.error());
    }
    return;
  }
  // Administrators manage the node; their password never travels over FTP.
  auto role = store::GetActiveUserRole(store_, u.user_id);
  if (!role) {
    http::SendErrorFor(w, role.error());
    return;
  }
  if (*role == "admin") {
    BadRequest(w, "administrator accounts cannot have FTP access");
    return;
  }
  if (auto st = store::CreateFTPUser(store_, u); !st) {
    http::SendError(w, 409, "CONFLICT", st.error().message());
    return;
  }
  http::SendJSON(w, 201, store::ToJSON(u));
}

void Handler::HandleGetUser(http::ResponseWriter& w, http::Request& r) {
  auto u = store::GetFTPUser(store_, r.PathValue("id"));
  if (!u) {
    if (store::IsFTPUserNotFound(u.error())) {
      http::SendError(w, 404, "NOT_FOUND", store::kFTPUserNotFound);
    } else {
      http::SendErrorAs(w, 500, "INTERNAL_ERROR", u.error());
    }
    return;
  }
  http::SendJSON(w, 200, store::ToJSON(*u));
}

void Handler::HandleUpdateUser(http::ResponseWriter& w, http::Request& r) {
  const std::string id = r.PathValue("id");
  if (!MayManage(w, r, id)) return;
  auto body = http::ParseObjectBody(r);
  if (!body) {
    BadRequest(w, "invalid JSON");
    return;
  }
  base::Json obj = body->is_null() ? base::Json::object() : std::move(*body);
  if (const base::Json* home = base::FindMember(obj, "home_dir");
      home != nullptr && home->is_string() && !home->get<std::string>().empty()) {
    if (auto st = ValidateHomeDir(home->get<std::string>()); !st) {
      BadRequest(w, st.error().message());
      return;
    }
  }
  if (auto st = CheckUpdateTypes(obj); !st) {
    BadRequest(w, st.error().message());
    return;
  }
  auto changes = store::ChangesFromJSON(obj);
  if (!changes) {
    http::SendErrorAs(w, 500, "INTERNAL_ERROR", changes.error());
    return;
  }
  if (auto st = store::UpdateFTPUser(store_, id, *changes);
      !st && !store::IsFTPUserNotFound(st.error())) {
    http::SendErrorAs(w, 500, "INTERNAL_ERROR", st.error());
    return;
  }
  HandleGetUser(w, r);
}

void Handler::HandleDeleteUser(http::ResponseWriter& w, http::Request& r) {
  if (!MayManage(w, r, r.PathValue("id"))) return;
  if (auto st = store::DeleteFTPUser(store_, r.PathValue("id")); !st) {
    http::SendErrorAs(w, 500, "INTERNAL_ERROR", st.error());
    return;
  }
  http::SendJSON(w, 200, base::Json{{"status", "deleted"}});
}

void Handler::HandleStatus(http::ResponseWriter& w, http::Request&) {
  const bool running = server_ != nullptr && server_->listening();
  base::Json data = base::Json::object();
  data["status"] = running ? "running" : "stopped";
  http::SendJSON(w, 200, data);
}

void RegisterRoutes(module::RouteRegistrar& routes, Handler& h) {
  using module::ChainKind;
  auto bind = [&h](void (Handler::*method)(http::ResponseWriter&, http::Request&)) {
    return [&h, method](http::ResponseWriter& w, http::Request& r) { (h.*method)(w, r); };
  };
  routes.Add("GET /api/v1/ftp/users", ChainKind::kViewer, "view_ftp",
             bind(&Handler::HandleListUsers));
  routes.AddAudited("POST /api/v1/ftp/users", ChainKind::kMutationJSON, "manage_ftp",
                    kAuditCreateUser, bind(&Handler::HandleCreateUser));
  routes.Add("GET /api/v1/ftp/users/{id}", ChainKind::kViewer, "view_ftp",
             bind(&Handler::HandleGetUser));
  routes.AddAudited("PUT /api/v1/ftp/users/{id}", ChainKind::kMutationJSON, "manage_ftp",
                    kAuditUpdateUser, bind(&Handler::HandleUpdateUser));
  routes.AddAudited("DELETE /api/v1/ftp/users/{id}", ChainKind::kMutation, "manage_ftp",
                    kAuditDeleteUser, bind(&Handler::HandleDeleteUser));
  routes.Add("GET /api/v1/ftp/status", ChainKind::kViewer, "view_ftp",
             bind(&Handler::HandleStatus));
}

}  // namespace vt::ftp
