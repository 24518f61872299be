// The upload endpoint: a multipart form of files stored in one directory under the name
// policy; a refused request leaves none of its files behind.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/file_names.h"
#include "base/files.h"
#include "files/handler.h"
#include "files/handler_util.h"
#include "files/ops.h"
#include "files/pathutil.h"
#include "files/policy.h"
#include "files/tree.h"
#include "http/multipart.h"
#include "http/request_body.h"
#include "http/send.h"

namespace vt::files {

using internal::BadRequest;
using internal::Internal;
using internal::SendRefusal;

namespace {

struct Stored {
  std::string name;  // the cleaned client name
  std::string rel;   // where it was stored
  int64_t size;
};

}  // namespace

void Handler::HandleUpload(http::ResponseWriter& w, http::Request& r) {
  const std::string too_large =
      "file too large (max " + std::to_string(limits_.max_upload_size >> 20) + " MB)";
  if (!r.body_status) return http::SendBodyFailure(w, r.body_status.error(), too_large);
  auto boundary = http::MultipartBoundary(r.headers.Get("Content-Type"));
  if (!boundary) return BadRequest(w, "invalid multipart form: " + boundary.error().message());
  auto parts = http::ParseMultipart(r.body, *boundary);
  if (!parts) return BadRequest(w, "invalid multipart form: " + parts.error().message());

  std::string target = r.Query("path");
  std::vector<const http::FormPart*> files;
  for (const auto& part : *parts) {
    if (part.name == "path" && !part.is_file && target.empty()) target = std::string(part.data);
    if (part.name == "files" && part.is_file) {
      // A control character would make the name checked differ from the name stored.
      if (base::HasControlChar(part.filename)) {
        return BadRequest(w, "invalid file name: control character in name");
      }
      files.push_back(&part);
    }
  }
  if (target.empty()) target = "/";

  auto res = guard_.Sanitize(target);
  if (!res) return BadRequest(w, "invalid path: " + res.error().message());
  auto tree = Tree::Open(res->base, true);
  if (!tree) return Internal(w, "failed to create directory");
  auto st = tree->Stat(res->rel);
  if (!st && internal::IsMissing(st.error())) {
    if (auto made = tree->MakeDirs(res->rel, 0750); !made) {
      return Internal(w, "failed to create directory");
    }
  } else if (!st) {
    return Internal(w, "failed to stat directory");
  } else if (!S_ISDIR(st->st_mode)) {
    return BadRequest(w, "path is not a directory");
  }
  if (files.empty()) return BadRequest(w, "no files uploaded");
  auto dir = tree->OpenDir(res->rel);
  if (!dir) return Internal(w, "failed to stat directory");

  std::vector<Stored> stored;
  // Every failure after the first stored file takes the stored ones away again.
  auto fail = [&](auto&& reply) {
    for (const auto& s : stored) ::unlinkat(dir->get(), LastPiece(s.rel).c_str(), 0);
    reply();
  };
  for (const http::FormPart* part : files) {
    const std::string name = SanitizeFilename(part->filename);
    if (name.empty()) continue;
    const std::string rel = JoinPath(res->rel, name);
    if (auto refusal = CheckChange(r, rel, false)) {
      return fail([&] { SendRefusal(w, *refusal); });
    }
    if (static_cast<int64_t>(part->data.size()) > limits_.max_upload_size) {
      return fail([&] { Internal(w, "failed to save file"); });
    }
    // The content goes to a temporary name and reaches its own name whole, so a crash midway
    // never leaves a truncated file under the name (the start-up sweep takes the leftover).
    auto tmp =
        base::TempFile::CreateAt(dir->get(), tree->AbsPath(res->rel), name, base::kUploadTag, 0640);
    if (!tmp) return fail([&] { Internal(w, "failed to create file"); });
    if (!tmp->Write(part->data)) return fail([&] { Internal(w, "failed to save file"); });
    if (auto valid = ValidateFileContent(tmp->fd(), LowerExtension(name)); !valid) {
      return fail([&] {
        http::SendError(w, 415, "BAD_REQUEST",
                        "file content validation failed: " + valid.error().message());
      });
    }
    // Never over an existing name: a taken name gets the first free numbered one. The
    // directory is synced once, after the last file.
    const base::TempFile::CommitOptions place{.replace = false, .sync_dir = false};
    std::string stored_name = name;
    base::Status placed = tmp->Commit(stored_name, place);
    if (!placed && placed.error().code() == base::ErrorCode::kAlreadyExists) {
      stored_name = GenerateUniqueName(*tree, res->rel, name);
      placed = tmp->Commit(stored_name, place);
    }
    if (!placed) {
      const bool renamed = placed.error().message().starts_with("rename");
      return fail([&] { Internal(w, renamed ? "failed to create file" : "failed to save file"); });
    }
    stored.push_back(
        {name, JoinPath(res->rel, stored_name), static_cast<int64_t>(part->data.size())});
  }
  // The stored files are reported only once their names are on disk.
  if (!stored.empty() && !base::SyncDirAt(dir->get(), tree->AbsPath(res->rel))) {
    return fail([&] { Internal(w, "failed to save file"); });
  }

  base::Json uploaded = base::Json::array();
  for (const auto& s : stored) {
    Audit(r, "file.upload", "file", "/" + s.rel,
          "Uploaded file: " + s.name + " (" + std::to_string(s.size) + " bytes)");
    base::Json j = base::Json::object();
    j["name"] = s.name;
    j["path"] = "/" + s.rel;
    j["size"] = s.size;
    uploaded.push_back(std::move(j));
  }
  base::Json data = base::Json::object();
  data["status"] = "ok";
  data["uploaded"] = std::move(uploaded);
  data["count"] = static_cast<int64_t>(stored.size());
  http::SendJSON(w, 200, data);
}

}  // namespace vt::files
