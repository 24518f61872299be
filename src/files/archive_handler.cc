// Members of files::Handler declared in files/handler.h: the archive endpoints.
// The archive endpoints: pack paths into a tar.gz or zip file, and unpack one.
#include <sys/stat.h>

#include <nlohmann/json.hpp>
#include <vector>

#include "base/strings.h"
#include "files/archive.h"
#include "files/handler.h"
#include "files/handler_util.h"
#include "files/pathutil.h"
#include "files/tree.h"
#include "http/error_reply.h"
#include "http/request_body.h"
#include "http/send.h"

namespace vt::files {

using http::ReadBoolMember;
using http::ReadTextMember;
using internal::BadRequest;
using internal::Internal;
using internal::IsMissing;
using internal::NotFound;
using internal::ObjectBody;
using internal::SendRefusal;

namespace {

// Shared by both handlers, though `count` differs: creation passes the regular files written,
// extraction the entries read, so directories and skipped links count there too.
base::Json ArchiveReply(const std::string& out_path, const std::string& format, int count) {
  base::Json j = base::Json::object();
  j["status"] = "ok";
  j["out_path"] = out_path;
  j["format"] = format;
  j["file_count"] = count;
  return j;
}

}  // namespace

// Checks the request in stages, from the body's shape to the format, the output path and the
// change policy, before it makes a directory. The requested paths are then resolved one by one, so
// the first bad or missing one is named in the reply, and CreateArchive does the packing.
void Handler::HandleCreateArchive(http::ResponseWriter& w, http::Request& r) {
  auto body = ObjectBody(r);
  std::vector<std::string> paths;
  std::string out_path, format, base_path;
  bool ok = body && ReadTextMember(*body, "out_path", &out_path) &&
            ReadTextMember(*body, "format", &format) &&
            ReadTextMember(*body, "base_path", &base_path);
  if (ok) {
    // An absent or null list leaves `paths` empty and is answered with "paths required"; a list of
    // the wrong type, or one holding anything but strings, is "invalid JSON".
    const base::Json* list = base::FindMember(*body, "paths");
    if (list != nullptr && !list->is_null()) {
      ok = list->is_array();
      for (const auto& p : ok ? *list : base::Json::array()) {
        if (!p.is_string()) {
          ok = false;
          break;
        }
        paths.push_back(p.get<std::string>());
      }
    }
  }
  if (!ok) return BadRequest(w, "invalid JSON");
  if (paths.empty()) return BadRequest(w, "paths required");
  if (format.empty()) format = "tar.gz";
  if (format != "tar.gz" && format != "zip") {
    return BadRequest(w, "format must be 'tar.gz' or 'zip'");
  }
  // Comes after the format default, whose text becomes the extension: with both members empty the
  // result is "/archive.tar.gz".
  if (out_path.empty()) out_path = "/archive." + format;
  auto out = guard_.Sanitize(out_path);
  if (!out) return BadRequest(w, "invalid output path: " + out.error().message());
  // Asked before MakeDirs, so a refused name leaves no new directories behind.
  if (auto refusal = CheckChange(r, out->rel, false)) return SendRefusal(w, *refusal);
  auto tree = OpenTree(out->base, true);
  // "." is the base directory itself, which cannot be replaced by an archive file.
  if (!tree || out->rel == "." || !tree->MakeDirs(DirPart(out->rel), 0750)) {
    return Internal(w, "failed to create output directory");
  }
  if (base_path.empty()) base_path = "/";
  auto base = guard_.Sanitize(base_path);
  if (!base) return BadRequest(w, "invalid base path: " + base.error().message());
  std::vector<std::string> rels;
  for (const auto& p : paths) {
    auto res = guard_.Sanitize(p);
    if (!res) return BadRequest(w, "invalid path '" + p + "': " + res.error().message());
    // Only a missing path is answered here; any other Stat failure is left for CreateArchive to
    // meet when it opens the path.
    if (auto st = tree->Stat(res->rel); !st && IsMissing(st.error())) {
      return NotFound(w, "path not found: " + p);
    }
    rels.push_back(res->rel);
  }
  // Each path must lie below `base`: with base "site", the path "img/a.png" would be named
  // "../img/a.png", and the whole archive fails.
  auto count = CreateArchive(*tree, format, out->rel, rels, base->rel);
  if (!count) return http::SendStepFailure(w, "failed to create archive", count.error());
  Audit(r, "file.archive.create", "file", out->ReplyPath(),
        "Created " + format + " archive from " + std::to_string(paths.size()) + " path(s)");
  http::SendJSON(w, 200, ArchiveReply(out->ReplyPath(), format, *count));
}

void Handler::HandleExtractArchive(http::ResponseWriter& w, http::Request& r) {
  auto body = ObjectBody(r);
  std::string archive_path, out_path, format;
  bool overwrite = false;
  if (!body || !ReadTextMember(*body, "archive_path", &archive_path) ||
      !ReadTextMember(*body, "out_path", &out_path) || !ReadTextMember(*body, "format", &format) ||
      !ReadBoolMember(*body, "overwrite", &overwrite)) {
    return BadRequest(w, "invalid JSON");
  }
  if (archive_path.empty()) return BadRequest(w, "archive_path required");
  auto archive = guard_.Sanitize(archive_path);
  if (!archive) return BadRequest(w, "invalid archive path: " + archive.error().message());
  auto tree = OpenTree(archive->base, false);
  // A tree that did not open passes its error on through `st`, so a missing base also reads as a
  // missing archive; its other errors are caught by the `!tree` test below.
  auto st = tree ? tree->Stat(archive->rel) : base::Result<struct stat>(tree.error());
  if (!st && IsMissing(st.error())) return NotFound(w, "archive not found");
  if (out_path.empty()) {
    const size_t slash = archive_path.rfind('/');
    // Defaults to the archive's own directory, cut from the path as the client sent it: "a/b.zip"
    // gives "a", "/b.zip" gives "/" and "b.zip" gives ".".
    out_path = slash == std::string::npos ? "." : slash == 0 ? "/" : archive_path.substr(0, slash);
  }
  auto out = guard_.Sanitize(out_path);
  if (!out) return BadRequest(w, "invalid output path: " + out.error().message());
  // ExtractArchive needs the output directory to exist. Its rollback covers only what it made
  // itself, so this directory stays after a failed extraction.
  if (!tree || !tree->MakeDirs(out->rel, 0750)) {
    return Internal(w, "failed to create output directory");
  }
  if (format.empty()) {
    // Goes by the lowercased name alone, not the content: "Site.TGZ" is taken as tar.gz, while a
    // plain ".tar" is not recognized.
    const std::string lower = base::AsciiLower(archive->abs);
    if (base::EndsWith(lower, ".tar.gz") || base::EndsWith(lower, ".tgz")) {
      format = "tar.gz";
    } else if (base::EndsWith(lower, ".zip")) {
      format = "zip";
    } else {
      return BadRequest(w,
                        "cannot detect archive format, specify format parameter (tar.gz or zip)");
    }
  }
  if (format != "zip" && format != "tar.gz") return BadRequest(w, "unsupported format: " + format);

  // Filled by position, so the order must match ExtractLimits: entries first, then bytes.
  const ExtractLimits limits{limits_.max_extract_files, limits_.max_extract_size};
  // Without `overwrite` an archive never replaces a file that is there already; the whole
  // extraction is refused before anything is written.
  const ExtractCheck check = [this, &r, &tree, overwrite](std::string_view rel, bool is_dir) {
    // Runs in both the header pass and the writing pass. The policy comes first, so its refusal
    // wins over a conflict.
    auto refusal = CheckChange(r, rel, is_dir);
    if (!refusal && !is_dir && !overwrite) {
      // Lstat does not follow a link, so a link at the name counts as existing. Unpacked files
      // keep temporary names until both passes are over, so a name that occurs twice in the
      // archive does not conflict with itself.
      if (auto st = tree->Lstat(rel); st && !S_ISDIR(st->st_mode)) {
        refusal = Refusal{409, "CONFLICT",
                          "'" + LastPiece(rel) + "' already exists; set overwrite to replace it"};
      }
    }
    return refusal;
  };
  ExtractOutcome result = ExtractArchive(*tree, format, archive->rel, out->rel, limits, check);
  // At most one of `refusal` and `error` is set; a refusal carries its own status, such as 409 for
  // an existing file.
  if (result.refusal) return SendRefusal(w, *result.refusal);
  if (result.error) return http::SendStepFailure(w, "failed to extract archive", *result.error);
  Audit(r, "file.archive.extract", "directory", out->ReplyPath(),
        "Extracted " + format + " archive with " + std::to_string(result.entries) + " entries");
  http::SendJSON(w, 200, ArchiveReply(out->ReplyPath(), format, result.entries));
}

}  // namespace vt::files
