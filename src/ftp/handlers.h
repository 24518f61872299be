// The FTP account endpoints under /api/v1/ftp: list, create, read, change and delete the
// accounts that let panel users log in to the FTP server, and the server's status. Accounts
// live in the store; the server reads them at each login. The handlers write no audit records:
// their mutating routes are registered behind the audit wrappers. Changes to another panel
// user's account are an administrator's. The store and the server
// outlive the handler; every method runs on its request's thread.
#pragma once

#include "ftp/server.h"
#include "http/request.h"
#include "module/routes.h"
#include "store/store.h"

namespace vt::ftp {

class Handler {
 public:
  // `server` may be null (the status then reads "stopped").
  Handler(store::Querier& store, const Server* server) : store_(store), server_(server) {}

  void HandleListUsers(http::ResponseWriter& w, http::Request& r);
  void HandleCreateUser(http::ResponseWriter& w, http::Request& r);
  void HandleGetUser(http::ResponseWriter& w, http::Request& r);
  void HandleUpdateUser(http::ResponseWriter& w, http::Request& r);
  void HandleDeleteUser(http::ResponseWriter& w, http::Request& r);
  void HandleStatus(http::ResponseWriter& w, http::Request& r);

 private:
  store::Querier& store_;
  const Server* server_;
};

inline constexpr std::string_view kHomeOutOfReach =
    "home directory cannot be entered: an account without rights of its own must be able to "
    "reach it";

// Ok for an absolute path without ".." that exists (a file or a directory) and that an account
// without rights of its own can reach. Errors (InvalidArgument): "home_dir must not contain
// path traversal (..)", "home_dir must be an absolute path", "home directory does not exist",
// kHomeOutOfReach for one that exists out of that account's reach (each without the path,
// which the caller sent).
base::Status ValidateHomeDir(std::string_view path);

// The six FTP routes with their chains, permissions and audit wrappers.
void RegisterRoutes(module::RouteRegistrar& routes, Handler& handler);

}  // namespace vt::ftp
