#include "backup/handlers.h"

#include <nlohmann/json.hpp>

#include "backup/manager.h"
#include "base/json.h"
#include "http/error_reply.h"
#include "http/send.h"
#include "module/caller.h"
#include "request/envelope.h"

namespace vt::backup {
namespace {

// The path's backup name, or false after answering 400.
bool BackupName(http::ResponseWriter& w, const http::Request& r, std::string* name) {
  *name = r.PathValue("name");
  if (name->empty()) {
    http::SendError(w, 400, "BAD_REQUEST", "backup name required");
    return false;
  }
  if (name->find('/') != std::string::npos || name->find('\\') != std::string::npos ||
      name->find("..") != std::string::npos) {
    http::SendError(w, 400, "BAD_REQUEST", "invalid backup name");
    return false;
  }
  return true;
}

void SendAdminOnly(http::ResponseWriter& w) {
  http::SendError(w, 403, "INSUFFICIENT_PRIVILEGE", "this action requires 'admin' role or higher");
}

// A text member of the body: false when it is there but not a text (null and absent give "").
bool TextMember(const base::Json& body, std::string_view name, std::string* out) {
  const base::Json* p = base::FindMember(body, name);
  if (p == nullptr || p->is_null()) return true;
  if (!p->is_string()) return false;
  *out = p->get<std::string>();
  return true;
}

base::Json Status(std::string_view status, std::string_view message = {}) {
  base::Json j = base::Json::object();
  j["status"] = status;
  if (!message.empty()) j["message"] = message;
  return j;
}

}  // namespace

void Handler::HandleCreate(http::ResponseWriter& w, http::Request& /*r*/) {
  auto info = manager_.CreateFull();
  if (!info) {
    http::SendStepFailure(w, "failed to create backup", info.error());
    return;
  }
  http::SendJSON(w, 201, ToJSON(*info));
}

void Handler::HandleList(http::ResponseWriter& w, http::Request& /*r*/) {
  auto list = manager_.List();
  if (!list) {
    http::SendStepFailure(w, "failed to list backups", list.error());
    return;
  }
  base::Json data;  // null when there is no backup
  for (const auto& info : *list) data.push_back(ToJSON(info));
  http::SendJSON(w, 200, data);
}

void Handler::HandleDelete(http::ResponseWriter& w, http::Request& r) {
  std::string name;
  if (!BackupName(w, r, &name)) return;
  if (auto st = manager_.Delete(name); !st) {
    http::SendStepFailure(w, "failed to delete backup", st.error());
    return;
  }
  http::SendJSON(w, 200, Status("deleted"));
}

namespace {

// A dump the replay refused names the statement on the lines after the reason. When that text
// would not reach the user (it names the database's own tables), the reply keeps the first
// line, which says why and which statement; the log holds the whole.
void SendRestoreFailure(http::ResponseWriter& w, const base::Error& err) {
  constexpr std::string_view kStep = "failed to restore backup";
  const std::string full = base::Wrap(err, kStep).message();
  const size_t line = full.find('\n');
  if (err.code() == base::ErrorCode::kInvalidArgument && line != std::string::npos &&
      request::SanitizeErrorMessage(full) != full) {
    http::SendFault(w, 500, "INTERNAL_ERROR", full.substr(0, line), full);
    return;
  }
  http::SendStepFailure(w, kStep, err);
}

}  // namespace

void Handler::HandleRestore(http::ResponseWriter& w, http::Request& r) {
  if (!module::SessionIsAdmin(r)) {
    SendAdminOnly(w);
    return;
  }
  std::string name;
  if (!BackupName(w, r, &name)) return;
  auto body = base::ParseJSON(r.body);
  const base::Json* confirm =
      body && body->is_object() ? base::FindMember(*body, "confirm") : nullptr;
  if (confirm == nullptr || !confirm->is_boolean() || !confirm->get<bool>()) {
    http::SendError(w, 400, "BAD_REQUEST", kRestoreConfirmMessage);
    return;
  }
  if (auto st = manager_.Restore(name); !st) {
    SendRestoreFailure(w, st.error());
    return;
  }
  http::SendJSON(w, 200, Status("restored", "database restored from " + name));
}

void Handler::HandleRotateKey(http::ResponseWriter& w, http::Request& r) {
  // Whoever sets the key decides who can read every later backup: the administrator alone.
  if (!module::SessionIsAdmin(r)) {
    SendAdminOnly(w);
    return;
  }
  auto body = base::ParseJSON(r.body);
  if (!body || !body->is_object()) {
    http::SendError(w, 400, "BAD_REQUEST", "invalid JSON");
    return;
  }
  std::string passphrase;
  std::string current;
  if (!TextMember(*body, "new_passphrase", &passphrase) ||
      !TextMember(*body, "current_passphrase", &current)) {
    http::SendError(w, 400, "BAD_REQUEST", "invalid JSON");
    return;
  }
  if (passphrase.size() < kMinPassphraseBytes) {
    http::SendError(w, 400, "BAD_REQUEST", "new passphrase must be at least 8 characters");
    return;
  }
  if (auto st = manager_.RotateKey(passphrase, current); !st) {
    if (IsEncryptedBackupsExist(st.error())) {
      http::SendError(w, 409, "BAD_REQUEST", st.error().message());
    } else if (st.error().Is(base::ErrorCode::kPermissionDenied)) {
      http::SendError(w, 403, "FORBIDDEN", st.error().message());
    } else {
      http::SendStepFailure(w, "failed to rotate key", st.error());
    }
    return;
  }
  http::SendJSON(w, 200,
                 Status("key_rotated",
                        "encryption key rotated for new backups; existing backups keep "
                        "their original key"));
}

}  // namespace vt::backup
