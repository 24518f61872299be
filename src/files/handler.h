// The file manager's HTTP endpoints: browse, read, write, upload, rename, delete, change
// permissions, search, download, and pack and unpack archives below one base directory. Every
// client path passes the guard (guard.h) and is then reached beneath the base (tree.h); every
// successful change writes one audit record. The Handler holds only its fixed settings and is
// shared by all request threads; the AuditSink must outlive it.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "files/guard.h"
#include "files/policy.h"
#include "files/tree.h"
#include "http/request.h"
#include "module/part.h"

namespace vt::files {

struct Limits {
  int64_t max_upload_size = 104857600;  // upload body and per-file limit
  int64_t max_read_size = 10485760;     // largest file the read endpoint returns
  size_t max_search_results = 100;
  int max_search_depth = 10;
  int max_extract_files = 10000;
  int64_t max_extract_size = 1073741824;
};

class Handler {
 public:
  // `audit` may be null (no records are written).
  Handler(std::string base_dir, module::AuditSink* audit, Limits limits = {});

  const Limits& limits() const { return limits_; }

  void HandleListDirectory(http::ResponseWriter& w, http::Request& r);
  void HandleGetInfo(http::ResponseWriter& w, http::Request& r);
  void HandleReadFile(http::ResponseWriter& w, http::Request& r);
  void HandleWriteFile(http::ResponseWriter& w, http::Request& r);
  void HandleUpload(http::ResponseWriter& w, http::Request& r);
  void HandleCreateDirectory(http::ResponseWriter& w, http::Request& r);
  void HandleRename(http::ResponseWriter& w, http::Request& r);
  void HandleDelete(http::ResponseWriter& w, http::Request& r);
  void HandleDownload(http::ResponseWriter& w, http::Request& r);
  void HandleChmod(http::ResponseWriter& w, http::Request& r);
  void HandleSearch(http::ResponseWriter& w, http::Request& r);
  void HandleCreateArchive(http::ResponseWriter& w, http::Request& r);
  void HandleExtractArchive(http::ResponseWriter& w, http::Request& r);

  // Registers the thirteen routes.
  void RegisterRoutes(module::RouteRegistrar& routes);

 private:
  // Writes one "ok" audit record; the resource is "<kind>:/<path>" or, without a kind, the
  // path without its leading "/".
  void Audit(const http::Request& r, std::string_view event, std::string_view kind,
             std::string_view path, std::string_view detail) const;
  // A refusal of a change to `rel` (protected names; the extension policy for files), or none.
  std::optional<Refusal> CheckChange(const http::Request& r, std::string_view rel,
                                     bool is_dir) const;

  // A client path after the guard, the open base and the place's information (links
  // followed).
  struct Located {
    Resolved res;
    Tree tree;
    struct stat st;
  };
  // Guards `client` and stats its place; on failure answers 400 with the guard's message,
  // 404 `missing` or 500 `failed`, and gives nothing.
  std::optional<Located> Locate(http::ResponseWriter& w, std::string_view client,
                                std::string_view missing, std::string_view failed) const;

  PathGuard guard_;
  module::AuditSink* audit_;
  Limits limits_;
};

// The audit resource text for `kind` and `path` (see Handler::Audit).
std::string AuditResource(std::string_view kind, std::string_view path);

}  // namespace vt::files
