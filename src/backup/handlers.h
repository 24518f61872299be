// The backup endpoints: create, list, delete and restore backups and rotate the backup
// passphrase. Thin: each checks its input, calls the Manager (which must outlive the handler)
// and answers through the reply envelope. The server's chains run first (session, CSRF,
// permission) and the audit wrappers around the mutating ones. Stateless; safe from any thread.
#pragma once

#include <string_view>

#include "http/request.h"

namespace vt::backup {

class Manager;

// The refusal of a restore without the explicit confirmation.
inline constexpr std::string_view kRestoreConfirmMessage =
    "restore requires {\"confirm\": true} \u2014 this will overwrite the current database";

class Handler {
 public:
  explicit Handler(Manager& manager) : manager_(manager) {}

  void HandleCreate(http::ResponseWriter& w, http::Request& r);
  void HandleList(http::ResponseWriter& w, http::Request& r);
  void HandleDelete(http::ResponseWriter& w, http::Request& r);
  // Also requires the administrator role: a restore rolls back users and roles.
  void HandleRestore(http::ResponseWriter& w, http::Request& r);
  // Also requires the administrator role; the body carries `new_passphrase` and, while a
  // passphrase is in use, `current_passphrase`.
  void HandleRotateKey(http::ResponseWriter& w, http::Request& r);

 private:
  Manager& manager_;
};

}  // namespace vt::backup
