/*
 * Serves the file manager's HTTP routes and holds the rules its operations share. A request's path
 * goes through the guard, a tree is opened at the resolved base, and the work is done on the path
 * relative to it, ending in a JSON reply or a streamed file. Locate bundles those first steps and
 * sends the error reply itself, so its callers just return when it yields nothing. Replies are
 * built from the resolved path, so a link shows up under the name of its target. CheckChange and
 * Audit hold the refusal rules and the record keeping for changes.
 */
#include "files/handler.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <vector>

#include "base/strings.h"
#include "files/handler_util.h"
#include "files/ops.h"
#include "files/pathutil.h"
#include "files/tree.h"
#include "http/error_reply.h"
#include "http/request_body.h"
#include "http/send.h"
#include "http/serve_content.h"
#include "module/caller.h"

namespace vt::files {

using internal::BadRequest;
using internal::Forbidden;
using internal::Internal;
using internal::IsMissing;
using internal::NotFound;

namespace {

constexpr std::string_view kReadProtected = "this path is protected and requires admin privileges";

// Builds the fields that a listing entry and the info reply have in common. `reply_path` is used
// as given, so the caller supplies the leading "/".
base::Json EntryJSON(const std::string& name, const std::string& reply_path,
                     const struct stat& st) {
  base::Json j = base::Json::object();
  j["name"] = name;
  j["path"] = reply_path;
  j["size"] = static_cast<int64_t>(st.st_size);
  j["is_dir"] = S_ISDIR(st.st_mode);
  j["mod_time"] = internal::TimeText(st);
  j["mode"] = ModeText(st.st_mode);
  return j;
}

std::string UserName(uid_t uid) {
  std::vector<char> buf(16384);
  struct passwd pw, *out = nullptr;
  // An id without an account gives a return value of 0 with `out` left null, so both have to be
  // tested. The name points into `buf` and is copied into the returned string before the buffer
  // goes away.
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &out) != 0 || out == nullptr) {
    return "unknown";
  }
  return out->pw_name;
}

std::string GroupName(gid_t gid) {
  std::vector<char> buf(16384);
  struct group gr, *out = nullptr;
  // Same pattern as UserName. An entry too large for the buffer makes the call fail and also ends
  // as "unknown".
  if (::getgrgid_r(gid, &gr, buf.data(), buf.size(), &out) != 0 || out == nullptr) {
    return "unknown";
  }
  return out->gr_name;
}

}  // namespace

std::string AuditResource(std::string_view kind, std::string_view path) {
  // The "/" put in front roots the path before it is cleaned, so leading ".." pieces vanish:
  // "../x" becomes "/x". With the kind "file", " docs//a.txt " gives "file:/docs/a.txt"; with an
  // empty kind it gives "docs/a.txt", and the root stays "/".
  std::string text = CleanPath("/" + std::string(base::TrimSpace(path)));
  if (text == "." || text == "/") text = "/";
  if (!kind.empty()) return std::string(kind) + ":" + text;
  return text == "/" ? "/" : text.substr(1);
}

// The audit sink is kept as a plain pointer and not owned: it must outlive the handler, or be null
// to turn recording off.
Handler::Handler(std::string base_dir, module::AuditSink* audit, Limits limits)
    : guard_(std::move(base_dir)), audit_(audit), limits_(limits) {}

void Handler::Audit(const http::Request& r, std::string_view event, std::string_view kind,
                    std::string_view path, std::string_view detail) const {
  if (audit_ == nullptr) return;
  // The outcome is fixed to "ok", so this belongs after an operation that has succeeded.
  audit_->Record(r, event, AuditResource(kind, path), "ok", detail);
}

// An empty result means the change is allowed. `rel` must be relative to the base, since the
// protected names are matched from its start.
std::optional<Refusal> Handler::CheckChange(const http::Request& r, std::string_view rel,
                                            bool is_dir) const {
  // Comes before the extension rule and asks nothing about the session, so admins are refused here
  // too.
  if (IsProtectedPath(rel)) {
    return Refusal{403, "FORBIDDEN", "this path is protected and cannot be modified"};
  }
  // Directories have no file type to check; the protected names above still apply to them.
  if (is_dir) return std::nullopt;
  const std::string name = LastPiece(rel);
  auto refusal = CheckExtension(name, module::SessionIsAdmin(r));
  // "file type '' is not supported" tells a user little: say that the name lacks a type.
  if (refusal && refusal->status == 415 && LowerExtension(name).empty()) {
    refusal->message =
        "'" + name +
        "' has no file extension; files are stored only under a known type such as .txt or .html";
  }
  return refusal;
}

void Handler::RegisterRoutes(module::RouteRegistrar& routes) {
  using module::ChainKind;
  struct Route {
    const char* pattern;
    ChainKind chain;
    void (Handler::*fn)(http::ResponseWriter&, http::Request&);
  };
  // A new route needs just a row here. The chain also decides the permission below: kViewer asks
  // for "view_files", the other chains for "manage_files".
  static constexpr Route kRoutes[] = {
      {"GET /api/v1/files", ChainKind::kViewer, &Handler::HandleListDirectory},
      {"GET /api/v1/files/info", ChainKind::kViewer, &Handler::HandleGetInfo},
      {"GET /api/v1/files/read", ChainKind::kViewer, &Handler::HandleReadFile},
      {"POST /api/v1/files/write", ChainKind::kMutationJSON, &Handler::HandleWriteFile},
      {"POST /api/v1/files/upload", ChainKind::kMutation, &Handler::HandleUpload},
      {"POST /api/v1/files/mkdir", ChainKind::kMutationJSON, &Handler::HandleCreateDirectory},
      {"POST /api/v1/files/rename", ChainKind::kMutationJSON, &Handler::HandleRename},
      {"POST /api/v1/files/delete", ChainKind::kMutationJSON, &Handler::HandleDelete},
      {"GET /api/v1/files/download", ChainKind::kViewer, &Handler::HandleDownload},
      {"POST /api/v1/files/chmod", ChainKind::kMutationJSON, &Handler::HandleChmod},
      {"GET /api/v1/files/search", ChainKind::kViewer, &Handler::HandleSearch},
      {"POST /api/v1/files/archive", ChainKind::kMutationJSON, &Handler::HandleCreateArchive},
      {"POST /api/v1/files/extract", ChainKind::kMutationJSON, &Handler::HandleExtractArchive},
  };
  for (const auto& route : kRoutes) {
    const bool view = route.chain == ChainKind::kViewer;
    // The closure keeps `this`, so the handler must outlive the registered routes. The member
    // pointer is copied into it.
    http::Handler h = [this, fn = route.fn](http::ResponseWriter& w, http::Request& r) {
      (this->*fn)(w, r);
    };
    // An upload streams its body to disk as it reads it, rather than having it read whole.
    if (route.fn == &Handler::HandleUpload) h = http::OwnBody(std::move(h));
    routes.Add(route.pattern, route.chain, view ? "view_files" : "manage_files", std::move(h));
  }
}

// On failure the reply has already been sent and the caller must not write another. Guard errors
// go out with their own message; `missing` and `failed` are the texts for a path that is absent
// and for other errors.
std::optional<Handler::Located> Handler::Locate(http::ResponseWriter& w, std::string_view client,
                                                std::string_view missing,
                                                std::string_view failed) const {
  auto res = guard_.Sanitize(client);
  if (!res) {
    BadRequest(w, res.error().message());
    return std::nullopt;
  }
  auto tree = OpenTree(res->base, false);
  // A tree that did not open passes its error on as the stat error, so a missing base directory
  // and a missing path take the same branch below.
  auto st = tree ? tree->Stat(res->rel) : base::Result<struct stat>(tree.error());
  if (!st) {
    if (IsMissing(st.error())) {
      NotFound(w, missing);
    } else {
      Internal(w, failed);
    }
    return std::nullopt;
  }
  return Located{std::move(res).value(), std::move(tree).value(), *st};
}

void Handler::HandleListDirectory(http::ResponseWriter& w, http::Request& r) {
  std::string path = r.Query("path");
  if (path.empty()) path = "/";
  auto at = Locate(w, path, "path not found", "failed to stat path");
  if (!at) return;
  const Resolved* res = &at->res;
  if (!S_ISDIR(at->st.st_mode)) return BadRequest(w, "path is not a directory");
  auto entries = ListDir(at->tree, res->rel);
  if (!entries) return Internal(w, "failed to read directory");
  // Created as an array up front so that an empty directory is sent as [] and not as null.
  base::Json list = base::Json::array();
  for (const auto& e : *entries) {
    // Built from the resolved directory: listing a link "site" that leads to "releases/current"
    // gives entries such as "/releases/current/index.html".
    list.push_back(EntryJSON(e.name, "/" + JoinPath(res->rel, e.name), e.st));
  }
  base::Json data = base::Json::object();
  data["path"] = res->ReplyPath();
  data["entries"] = std::move(list);
  http::SendJSON(w, 200, data);
}

void Handler::HandleGetInfo(http::ResponseWriter& w, http::Request& r) {
  std::string path = r.Query("path");
  if (path.empty()) path = "/";
  auto at = Locate(w, path, "path not found", "failed to stat path");
  if (!at) return;
  const Resolved* res = &at->res;
  const struct stat* st = &at->st;
  // The name comes from the absolute path because the relative one is "." for the base; for a base
  // "/srv/site" this gives "site".
  base::Json data = EntryJSON(LastPiece(res->abs), res->ReplyPath(), *st);
  base::Json out = base::Json::object();
  out["path"] = data["path"];
  out["name"] = data["name"];
  out["size"] = data["size"];
  out["is_dir"] = data["is_dir"];
  out["mod_time"] = data["mod_time"];
  out["mode"] = data["mode"];
  out["owner"] = UserName(st->st_uid);
  out["group"] = GroupName(st->st_gid);
  http::SendJSON(w, 200, out);
}

void Handler::HandleReadFile(http::ResponseWriter& w, http::Request& r) {
  const std::string path = r.Query("path");
  if (path.empty()) return BadRequest(w, "path parameter required");
  auto res = guard_.Sanitize(path);
  if (!res) return BadRequest(w, res.error().message());
  // Judged on the resolved path, so a link with a harmless name that leads to a protected file is
  // refused. It also comes before the open, so the refusal does not depend on whether the file
  // exists.
  if (IsProtectedPath(res->rel) && !module::SessionIsAdmin(r)) return Forbidden(w, kReadProtected);
  auto tree = OpenTree(res->base, false);
  // Without O_NONBLOCK, opening a FIFO for reading would wait for a writer. The S_ISREG test
  // further down turns such files away before a read.
  auto fd = tree ? tree->OpenAt(res->rel, O_RDONLY | O_NONBLOCK) : base::Result<Fd>(tree.error());
  struct stat st;
  // fstat asks the open descriptor, so type and size belong to the file that will be read even if
  // the name is replaced meanwhile. `st` is filled just when `fd` holds a value, which is why the
  // test of `fd` must come before the first use of `st`.
  if (fd && ::fstat(fd->get(), &st) != 0) fd = base::OSError("stat", res->abs, errno);
  if (!fd)
    return IsMissing(fd.error()) ? NotFound(w, "file not found")
                                 : Internal(w, "failed to stat file");
  if (S_ISDIR(st.st_mode)) return BadRequest(w, "path is a directory");
  if (st.st_size > limits_.max_read_size) {
    // The shift turns bytes into whole megabytes, rounding down: 5242880 >> 20 is 5.
    return BadRequest(w, "file too large to read in browser (max " +
                             std::to_string(limits_.max_read_size >> 20) + " MB)");
  }
  if (!S_ISREG(st.st_mode)) return Internal(w, "failed to read file");
  auto content = ReadAll(fd->get(), res->abs);
  // Checked again after reading, because the file may have grown since fstat reported its size.
  if (!content || static_cast<int64_t>(content->size()) > limits_.max_read_size) {
    return Internal(w, "failed to read file");
  }
  base::Json data = base::Json::object();
  data["path"] = res->ReplyPath();
  data["content"] = std::move(content).value();
  data["size"] = static_cast<int64_t>(st.st_size);
  http::SendJSON(w, 200, data);
}

void Handler::HandleDownload(http::ResponseWriter& w, http::Request& r) {
  const std::string path = r.Query("path");
  if (path.empty()) return BadRequest(w, "path parameter required");
  auto at = Locate(w, path, "file not found", "failed to stat file");
  if (!at) return;
  const Resolved* res = &at->res;
  if (IsProtectedPath(res->rel) && !module::SessionIsAdmin(r)) return Forbidden(w, kReadProtected);
  if (S_ISDIR(at->st.st_mode)) return BadRequest(w, "cannot download directories");
  // O_NONBLOCK as in HandleReadFile: a FIFO must not hold up the request.
  auto fd = at->tree.OpenAt(res->rel, O_RDONLY | O_NONBLOCK);
  struct stat fst;
  // The name may lead to something else than it did when Locate looked, so the type is tested
  // again on the descriptor. The length and time sent below come from this `fst`, not from
  // `at->st`.
  if (!fd || ::fstat(fd->get(), &fst) != 0 || !S_ISREG(fst.st_mode)) {
    return Internal(w, "failed to open file");
  }
  w.header().Set("Content-Disposition", "attachment; filename=" + base::Quote(LastPiece(res->abs)));
  // The callback gets the bare descriptor number while `fd` keeps owning it, so it must not run
  // after this method has returned.
  const int file = fd->get();
  http::ServeContentFrom(
      w, r, "application/octet-stream", fst.st_size, ModTime(fst), "",
      [file](http::ResponseWriter& out, long long offset, long long length) {
        std::vector<char> buf(256 << 10);
        while (length > 0) {
          // pread takes its position as an argument and leaves the descriptor's own offset alone,
          // so a part of the file can be sent without a seek. It may return less than asked, hence
          // the advance by `n` below.
          const ssize_t n =
              ::pread(file, buf.data(),
                      static_cast<size_t>(std::min<long long>(length, buf.size())), offset);
          if (n < 0 && errno == EINTR) continue;
          if (n <= 0) return false;  // shrank or failed: the reply ends short
          // A failed write ends the loop at once, without reading the rest of the file.
          if (!out.Write(std::string_view(buf.data(), static_cast<size_t>(n)))) return false;
          offset += n;
          length -= n;
        }
        return true;
      });
}

void Handler::HandleSearch(http::ResponseWriter& w, http::Request& r) {
  const std::string pattern = r.Query("pattern");
  if (pattern.empty()) return BadRequest(w, "pattern parameter required");
  std::string path = r.Query("path");
  if (path.empty()) path = "/";
  auto res = guard_.Sanitize(path);
  if (!res) return BadRequest(w, res.error().message());
  if (res->abs.empty() || res->abs.front() != '/') return BadRequest(w, "invalid path");
  // Stays empty when the tree cannot be opened; the reply is then a 200 without results.
  SearchOutcome found;
  if (auto tree = OpenTree(res->base, false)) {
    // The two limits bound the number of hits and how deep the walk goes.
    auto outcome =
        Search(*tree, res->rel, pattern, limits_.max_search_results, limits_.max_search_depth);
    if (!outcome) return http::SendErrorAs(w, 500, "INTERNAL_ERROR", outcome.error());
    found = std::move(outcome).value();
  }
  // Starts as null and turns into an array at the first push_back, so a search without hits sends
  // null, unlike the empty array of a listing. The warnings below work the same way.
  base::Json results = nullptr;
  for (const auto& hit : found.results) {
    base::Json j = base::Json::object();
    // Hit paths are relative to the base, not to the directory searched, so the "/" in front makes
    // a path that can be sent back in a later request.
    j["path"] = "/" + hit.rel;
    j["name"] = hit.name;
    j["is_dir"] = S_ISDIR(hit.st.st_mode);
    j["size"] = static_cast<int64_t>(hit.st.st_size);
    j["mod_time"] = internal::TimeText(hit.st);
    results.push_back(std::move(j));
  }
  base::Json warnings = nullptr;
  for (const auto& text : found.warnings) warnings.push_back(text);
  base::Json data = base::Json::object();
  data["pattern"] = pattern;
  data["path"] = res->ReplyPath();
  data["results"] = std::move(results);
  data["warnings"] = std::move(warnings);
  http::SendJSON(w, 200, data);
}

}  // namespace vt::files
