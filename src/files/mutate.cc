// Members of files::Handler declared in files/handler.h: the single-path changes.
// The endpoints that change single paths: write, mkdir, rename, delete and chmod.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/log.h"
#include "files/handler.h"
#include "files/handler_util.h"
#include "files/ops.h"
#include "files/pathutil.h"
#include "files/tree.h"
#include "http/error_reply.h"
#include "http/request_body.h"
#include "http/send.h"

namespace vt::files {

using http::ReadBoolMember;
using http::ReadTextMember;
using internal::BadRequest;
using internal::Forbidden;
using internal::Internal;
using internal::IsMissing;
using internal::NotFound;
using internal::ObjectBody;
using internal::SendRefusal;

namespace {

// The longest name one directory entry may have (NAME_MAX on Linux).
constexpr size_t kMaxNameBytes = 255;

// The common success reply; HandleChmod adds its own member to it.
base::Json Status(std::string_view path) {
  base::Json j = base::Json::object();
  j["status"] = "ok";
  j["path"] = path;
  return j;
}

// The client path's parent passed through the guard, and its last piece: the place of the
// name itself, so that a name that is a symbolic link is taken as the link.
base::Result<std::pair<Resolved, std::string>> ResolveOwnName(const PathGuard& guard,
                                                              std::string_view client) {
  // For "a/link" the guard resolves "/a", while "link" is returned as written. Passing the whole
  // path to the guard would give the place the link leads to instead.
  const std::string clean = CleanPath("/" + std::string(client));
  VT_ASSIGN_OR_RETURN(Resolved parent, guard.Sanitize(DirPart(clean)));
  return std::make_pair(std::move(parent), LastPiece(clean));
}

}  // namespace

// The path goes through the guard and the policy check before MakeDirs, because from there on the
// disk may change. A refused request therefore leaves no new parent directories behind.
void Handler::HandleWriteFile(http::ResponseWriter& w, http::Request& r) {
  auto body = ObjectBody(r);
  std::string path, content;
  if (!body || !ReadTextMember(*body, "path", &path) ||
      !ReadTextMember(*body, "content", &content)) {
    return BadRequest(w, "invalid JSON");
  }
  // Only the path must be non-empty; empty content is accepted and leaves an empty file.
  if (path.empty()) return BadRequest(w, "path parameter required");
  auto res = guard_.Sanitize(path);
  if (!res) return BadRequest(w, res.error().message());
  // The last argument says whether the entry is a directory; this endpoint writes plain files.
  if (auto refusal = CheckChange(r, res->rel, false)) return SendRefusal(w, *refusal);
  auto tree = OpenTree(res->base, true);
  // The base has no parent inside the tree, so "." skips this step and is turned down by the next
  // one.
  if (!tree || (res->rel != "." && !tree->MakeDirs(DirPart(res->rel), 0750))) {
    return Internal(w, "failed to create parent directory");
  }
  if (res->rel == "." || !WriteReplacing(*tree, res->rel, content)) {
    return Internal(w, "failed to write file");
  }
  // Recorded after the write succeeded, so the audit log holds no entry for a failed attempt. It
  // keeps the path as the client sent it, while the reply gives the resolved one.
  Audit(r, "file.write", "file", path, "Wrote file content");
  http::SendJSON(w, 200, Status(res->ReplyPath()));
}

void Handler::HandleCreateDirectory(http::ResponseWriter& w, http::Request& r) {
  auto body = ObjectBody(r);
  std::string path;
  if (!body || !ReadTextMember(*body, "path", &path)) return BadRequest(w, "invalid JSON");
  if (path.empty()) return BadRequest(w, "path parameter required");
  auto res = guard_.Sanitize(path);
  if (!res) return BadRequest(w, res.error().message());
  auto tree = OpenTree(res->base, true);
  // The path itself goes to MakeDirs here, where HandleWriteFile passes just the parent part.
  if (!tree || !tree->MakeDirs(res->rel, 0750)) return Internal(w, "failed to create directory");
  Audit(r, "file.create_directory", "directory", res->ReplyPath(),
        "Created directory: " + res->rel);
  http::SendJSON(w, 200, Status(res->ReplyPath()));
}

// The old path is resolved twice: through the guard as a whole, which gives the base to open, and
// through ResolveOwnName, which gives the entry to move. The checks that follow give the client a
// precise answer; the rename call itself then settles what may have changed on disk since.
void Handler::HandleRename(http::ResponseWriter& w, http::Request& r) {
  auto body = ObjectBody(r);
  std::string old_path, new_path;
  bool overwrite = false;
  if (!body || !ReadTextMember(*body, "old_path", &old_path) ||
      !ReadTextMember(*body, "new_path", &new_path) ||
      !ReadBoolMember(*body, "overwrite", &overwrite)) {
    return BadRequest(w, "invalid JSON");
  }
  if (old_path.empty() || new_path.empty()) return BadRequest(w, "old_path and new_path required");
  // Checked here so that the client gets a 400 with the reason instead of the general failure that
  // the rename would end in. The limit counts bytes, not characters: 128 two-byte letters make 256
  // bytes and are refused.
  if (LastPiece(CleanPath("/" + new_path)).size() > kMaxNameBytes) {
    return BadRequest(
        w, "new_path: the name is longer than " + std::to_string(kMaxNameBytes) + " bytes");
  }
  // The root has no name of its own within a parent, so it is turned away before ResolveOwnName
  // splits the path.
  if (CleanPath("/" + old_path) == "/") {
    return Forbidden(w, "this path is protected and cannot be modified");
  }
  auto old_res = guard_.Sanitize(old_path);
  if (!old_res) return BadRequest(w, "old_path: " + old_res.error().message());
  auto new_res = guard_.Sanitize(new_path);
  if (!new_res) return BadRequest(w, "new_path: " + new_res.error().message());
  // The source is the name itself: renaming a symbolic link moves the link.
  auto own = ResolveOwnName(guard_, old_path);
  if (!own) return BadRequest(w, "old_path: " + own.error().message());
  const std::string old_rel = JoinPath(own->first.rel, own->second);
  auto tree = OpenTree(old_res->base, false);
  // A tree that failed to open passes its error into `st`, so one branch answers both failures.
  // Lstat also finds a link whose target is gone, which can still be renamed.
  auto st = tree ? tree->Lstat(old_rel) : base::Result<struct stat>(tree.error());
  if (!st)
    return IsMissing(st.error()) ? NotFound(w, "source path not found")
                                 : Internal(w, "failed to stat source");
  // Judged by the place of the name itself, not by where a link leads. A protected name that does
  // not exist has already been answered with 404.
  if (IsProtectedPath(old_rel)) {
    return Forbidden(w, "this path is protected and cannot be modified");
  }
  // Without `overwrite` an existing entry at the new place is never replaced: said before the
  // new name's type is judged, since it is the clearer answer (the rename below keeps the
  // promise should an entry appear meanwhile). Renaming a name onto itself changes nothing.
  const bool same = new_res->rel == old_rel;
  // Lstat makes a dangling link count as an existing entry too. The base is left out here and is
  // refused further down, where it gets an error in place of a parent.
  if (!overwrite && !same && new_res->rel != "." && tree->Lstat(new_res->rel)) {
    return SendRefusal(w, Refusal{409, "CONFLICT",
                                  "'" + LastPiece(new_res->rel) +
                                      "' already exists; set overwrite to replace it"});
  }
  // A link is judged by what it leads to: a link to a directory is renamed like one.
  auto target = tree->Stat(old_rel);
  // When the target cannot be read, as with a dangling link, the entry is judged as a file.
  if (auto refusal = CheckChange(r, new_res->rel, target && S_ISDIR(target->st_mode))) {
    return SendRefusal(w, *refusal);
  }
  // Each side becomes an open parent directory and a last name. The rename then works on those
  // descriptors, so swapping a directory on the way for a link cannot redirect it.
  auto from = tree->OpenParent(old_rel);
  auto to = new_res->rel == "." ? base::Result<std::pair<Fd, std::string>>(
                                      base::InvalidArgument("the base cannot be replaced"))
                                : tree->OpenParent(new_res->rel);
  // With RENAME_NOREPLACE the kernel refuses an existing target in the same step as the rename,
  // which closes the gap after the Lstat above. A rename onto itself must go without the flag, or
  // it would fail with EEXIST.
  const unsigned flags = overwrite || same ? 0 : RENAME_NOREPLACE;
  int rename_errno = 0;
  if (from && to &&
      base::Fs().RenameAt(from->first.get(), from->second.c_str(), to->first.get(),
                          to->second.c_str(), flags) != 0) {
    // Saved at once, as later calls may overwrite errno.
    rename_errno = errno;
  }
  // Without the flag, EEXIST can also mean a target directory that is not empty, so that case is
  // left to the general failure below.
  if (rename_errno == EEXIST && flags != 0) {
    return SendRefusal(w, Refusal{409, "CONFLICT",
                                  "'" + LastPiece(new_res->rel) +
                                      "' already exists; set overwrite to replace it"});
  }
  if (!from || !to || rename_errno != 0) {
    // The first step that failed gives the reason. It goes to the log with the full paths, while
    // the client sees just the general message.
    const std::string why = !from ? from.error().message()
                            : !to ? to.error().message()
                                  : base::OSError("rename", "", rename_errno).message();
    base::Logf("[files] rename failed: {} -> {}: {}", tree->AbsPath(old_rel), new_res->abs, why);
    return Internal(w, "failed to rename file");
  }
  // The rename is on disk before the reply says so.
  if (auto synced = base::SyncRenameDirs(to->first.get(), from->first.get(),
                                         tree->AbsPath(DirPart(new_res->rel)));
      !synced) {
    // The entry already has its new name at this point; the error says that the change could not
    // be confirmed on disk. No audit entry is written.
    base::Logf("[files] rename {} -> {}: {}", tree->AbsPath(old_rel), new_res->abs,
               synced.error().message());
    return Internal(w, "failed to rename file");
  }
  Audit(r, "file.rename", "", old_path, "Renamed " + old_path + " -> " + new_path);
  base::Json data = base::Json::object();
  data["status"] = "ok";
  // Gives the place of the moved name, so for a link it is the link's path and not its target's.
  data["old_path"] = "/" + old_rel;
  data["new_path"] = new_res->ReplyPath();
  http::SendJSON(w, 200, data);
}

void Handler::HandleDelete(http::ResponseWriter& w, http::Request& r) {
  auto body = ObjectBody(r);
  std::string path;
  if (!body || !ReadTextMember(*body, "path", &path)) return BadRequest(w, "invalid JSON");
  if (path.empty()) return BadRequest(w, "path parameter required");
  auto at = Locate(w, path, "path not found", "failed to stat path");
  // Locate was given the writer and both error texts and has answered the request itself, so
  // nothing more may be sent.
  if (!at) return;
  const Resolved* res = &at->res;
  const Tree* tree = &at->tree;
  // This check and the next use the resolved path, so a link leading to a protected place or to
  // the base is refused as well.
  if (IsProtectedPath(res->rel))
    return Forbidden(w, "this path is protected and cannot be deleted");
  // The base itself is never removed, whichever path leads to it.
  if (res->rel == ".") return Forbidden(w, "the base directory cannot be deleted");
  // Decides between removing a link and removing what is there. If "/l" is a link to "/data", only
  // the entry "l" goes and "/data" stays; for anything else the resolved path is removed with its
  // contents.
  auto own = ResolveOwnName(guard_, path);
  base::Status removed = base::Ok();
  if (own) {
    const std::string own_rel = JoinPath(own->first.rel, own->second);
    auto lst = tree->Lstat(own_rel);
    if (lst && S_ISLNK(lst->st_mode)) {
      auto parent = tree->OpenParent(own_rel);
      // Flag 0 makes unlinkat refuse a directory, so if one took the link's place since the Lstat,
      // the call fails and its contents remain.
      removed = !parent ? base::Status(parent.error())
                : ::unlinkat(parent->first.get(), parent->second.c_str(), 0) == 0
                    ? base::Ok()
                    : base::Status(base::OSError("remove", tree->AbsPath(own_rel), errno));
    } else {
      removed = tree->RemoveAll(res->rel);
    }
  } else {
    removed = tree->RemoveAll(res->rel);
  }
  if (!removed) return http::SendStepFailure(w, "failed to delete", removed.error());
  Audit(r, "file.delete", "file", path, "Deleted path: " + path);
  http::SendJSON(w, 200, Status(res->ReplyPath()));
}

void Handler::HandleChmod(http::ResponseWriter& w, http::Request& r) {
  auto body = ObjectBody(r);
  std::string path, mode_text;
  if (!body || !ReadTextMember(*body, "path", &path) ||
      !ReadTextMember(*body, "mode", &mode_text)) {
    return BadRequest(w, "invalid JSON");
  }
  if (path.empty() || mode_text.empty()) return BadRequest(w, "path and mode required");
  uint64_t mode = 0;
  for (char c : mode_text) {
    // The size test comes before the multiplication: a value up to 0x1FFFFFFF grows to at most
    // 0xFFFFFFFF, so a long string of digits cannot wrap round to a harmless-looking mode.
    if (c < '0' || c > '7' || mode > (0xFFFFFFFFull >> 3)) {
      return BadRequest(w, "invalid octal mode (e.g. 755)");
    }
    // "755" runs through 7, 61 and 493, which is 0755.
    mode = mode * 8 + static_cast<uint64_t>(c - '0');
  }
  // "4755" has 04000 set and is refused here rather than quietly reduced to 0755.
  if ((mode & 07000) != 0) {
    return BadRequest(w, "setting SUID, SGID, or sticky bits is not allowed");
  }
  auto res = guard_.Sanitize(path);
  if (!res) return BadRequest(w, res.error().message());
  auto tree = OpenTree(res->base, false);
  auto st = tree ? tree->Stat(res->rel) : base::Result<struct stat>(tree.error());
  // The policy check needs to know whether this is a directory. If Stat failed, the check is
  // skipped, and so is the change: the error is passed on below.
  if (st) {
    if (auto refusal = CheckChange(r, res->rel, S_ISDIR(st->st_mode))) {
      return SendRefusal(w, *refusal);
    }
  }
  const base::Status changed =
      st ? ChmodAt(*tree, res->rel, static_cast<mode_t>(mode & 0777)) : base::Status(st.error());
  if (!changed) return http::SendStepFailure(w, "failed to chmod", changed.error());
  Audit(r, "file.chmod", "file", res->ReplyPath(),
        "Changed permissions to " + mode_text + ": " + res->rel);
  base::Json data = Status(res->ReplyPath());
  // Echoes the client's own text, so "0755" comes back with its leading zero.
  data["mode"] = mode_text;
  http::SendJSON(w, 200, data);
}

}  // namespace vt::files
