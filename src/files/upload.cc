// Members of files::Handler declared in files/handler.h: the upload endpoint.
// The upload endpoint: a multipart form of files stored in one directory under the name
// policy; a refused request leaves none of its files behind.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "base/file_names.h"
#include "base/files.h"
#include "base/fs.h"
#include "files/handler.h"
#include "files/handler_util.h"
#include "files/ops.h"
#include "files/pathutil.h"
#include "files/policy.h"
#include "files/tree.h"
#include "http/error_reply.h"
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

// The file parts of one upload while it is read: each streams into a temporary file under the
// temporary-name scheme (the start-up sweep takes what a crash leaves) in the target directory
// (or the base directory, while the target is not known yet or does not exist), and whatever
// has not reached its own name when the request ends is removed.
class Spool {
 public:
  struct File {
    std::string filename;  // as the client sent it
    std::string tmp;       // its temporary name in the base directory
    Fd fd;
    int64_t size = 0;
    bool placed = false;
  };

  Spool() = default;
  ~Spool() {
    for (const File& f : files_) {
      if (!f.placed) base::Fs().UnlinkAt(dir_, f.tmp.c_str(), 0);
    }
  }
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  // Where the files go; set once, before the first Open. `dir` must outlive the spool.
  void SetDir(int dir) { dir_ = dir; }
  bool has_dir() const { return dir_ >= 0; }
  int dir() const { return dir_; }
  std::vector<File>& files() { return files_; }

  // Starts the next file; false when it cannot be created.
  bool Open(const std::string& filename) {
    std::string stem = SanitizeFilename(filename);
    if (stem.empty()) stem = "file";
    File f{.filename = filename, .tmp = base::TemporaryName(stem, kUploadTag)};
    const int fd = base::Fs().OpenAt(dir_, f.tmp.c_str(),
                                     O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
    if (fd < 0) return false;
    f.fd = Fd(fd);
    files_.push_back(std::move(f));
    return true;
  }

 private:
  int dir_ = -1;
  std::vector<File> files_;
};

// A form field longer than this is not the target directory of an upload.
constexpr size_t kMaxFieldBytes = 64 << 10;
constexpr size_t kReadBlock = 64 << 10;

// A file that could not be stored: a full or read-only disk says so (507, 503), anything else
// stays the server's own "failed to save file".
void SaveFailed(http::ResponseWriter& w, const base::Status& st) {
  if (!st && http::DiskFaultOf(st.error())) {
    return http::SendStepFailure(w, "failed to save file", st.error());
  }
  Internal(w, "failed to save file");
}

// An upload form as it is read: where it goes (the "path" query or form field) and its files.
struct UploadForm {
  std::string target;
  Fd target_dir;  // the spool's directory when it is the target's; outlives the spool
  Spool spool;
};

// Reads the form as it arrives: file contents go to the spool, never to memory. False once it
// has answered the request (a body that could not be read, a refused name, a spool that could
// not be written, a malformed form).
bool ReadUploadForm(http::ResponseWriter& w, http::Request& r, const std::string& boundary,
                    const PathGuard& guard, Tree& tree, int64_t max_size,
                    const std::string& too_large, UploadForm& up) {
  // The target directory when it is known and exists, else the base directory; the checks of
  // the target run in full once the form is read.
  auto spool_dir = [&]() -> int {
    if (up.target.empty()) return tree.fd();
    auto res = guard.Sanitize(up.target);
    if (!res) return tree.fd();
    auto st = tree.Stat(res->rel);
    if (!st || !S_ISDIR(st->st_mode)) return tree.fd();
    auto dir = tree.OpenDir(res->rel);
    if (!dir) return tree.fd();
    up.target_dir = std::move(*dir);
    return up.target_dir.get();
  };
  Spool& spool = up.spool;
  std::optional<std::string> refusal;  // a file name refused while reading
  bool spool_failed = false;
  base::Status spool_error = base::Ok();  // why, when it failed
  enum class Into { kNothing, kPath, kFile } into = Into::kNothing;
  std::string field;
  Spool::File* file = nullptr;
  http::MultipartReader form(
      boundary, {.part = [&](const http::FormPart& part) -> base::Status {
                   into = Into::kNothing;
                   if (part.name == "path" && !part.is_file && up.target.empty()) {
                     into = Into::kPath;
                     field.clear();
                   } else if (part.name == "files" && part.is_file) {
                     // A control character would make the name checked differ from the name stored.
                     if (base::HasControlChar(part.filename)) {
                       refusal = "invalid file name: control character in name";
                       return base::InvalidArgument(*refusal);
                     }
                     if (!spool.has_dir()) spool.SetDir(spool_dir());
                     if (!spool.Open(part.filename)) {
                       spool_failed = true;
                       spool_error = base::OSError("create", "upload spool", errno);
                       return base::Internal("spool upload");
                     }
                     file = &spool.files().back();
                     into = Into::kFile;
                   }
                   return base::Ok();
                 },
                 .data = [&](std::string_view data) -> base::Status {
                   if (into == Into::kPath) {
                     if (field.size() + data.size() > kMaxFieldBytes) {
                       return base::InvalidArgument("multipart: form field too large");
                     }
                     field.append(data);
                   } else if (into == Into::kFile) {
                     // Past the per-file limit the content is only counted; the file is refused.
                     if (file->size + static_cast<int64_t>(data.size()) <= max_size) {
                       if (auto wrote = base::WriteAll(file->fd.get(), data, file->filename);
                           !wrote) {
                         spool_failed = true;
                         spool_error = wrote;
                         return base::Internal("spool upload");
                       }
                     }
                     file->size += static_cast<int64_t>(data.size());
                   }
                   return base::Ok();
                 },
                 .part_end = [&]() -> base::Status {
                   if (into == Into::kPath && up.target.empty()) up.target = field;
                   into = Into::kNothing;
                   return base::Ok();
                 }});
  base::Status read = base::Ok();
  if (r.body_source != nullptr) {
    std::vector<char> buf(kReadBlock);
    for (;;) {
      auto n = r.body_source->Read(buf.data(), buf.size());
      if (!n) {
        http::SendBodyFailure(w, n.error(), too_large);
        return false;
      }
      if (*n == 0) break;
      if (read) read = form.Feed(std::string_view(buf.data(), *n));
      // After a refusal the rest is not read: the connection closes after the reply.
      if (!read) break;
    }
  } else {
    read = form.Feed(r.body);
  }
  if (read) read = form.Finish();
  if (refusal) {
    BadRequest(w, *refusal);
    return false;
  }
  if (spool_failed) {
    SaveFailed(w, spool_error);
    return false;
  }
  if (!read) {
    BadRequest(w, "invalid multipart form: " + read.error().message());
    return false;
  }
  return true;
}

// The target directory `rel`, made when missing, opened; nothing once it has answered the
// request (not a directory, no files in the form, a failure).
std::optional<Fd> OpenTargetDir(http::ResponseWriter& w, Tree& tree, const std::string& rel,
                                bool has_files) {
  auto st = tree.Stat(rel);
  if (!st && internal::IsMissing(st.error())) {
    if (auto made = tree.MakeDirs(rel, 0750); !made) {
      Internal(w, "failed to create directory");
      return std::nullopt;
    }
  } else if (!st) {
    Internal(w, "failed to stat directory");
    return std::nullopt;
  } else if (!S_ISDIR(st->st_mode)) {
    BadRequest(w, "path is not a directory");
    return std::nullopt;
  }
  if (!has_files) {
    BadRequest(w, "no files uploaded");
    return std::nullopt;
  }
  auto dir = tree.OpenDir(rel);
  if (!dir) {
    Internal(w, "failed to stat directory");
    return std::nullopt;
  }
  return std::move(*dir);
}

// Moves each spooled file of the form to its own name in `dir` (the directory `rel` of the
// tree), after `check` and the content checks; the stored files, or nothing once it has
// answered the request, every file it stored taken away again.
std::optional<std::vector<Stored>> PlaceUploads(
    http::ResponseWriter& w, Tree& tree, const std::string& rel, const Fd& dir, Spool& spool,
    int64_t max_size, const std::function<std::optional<Refusal>(const std::string&)>& check) {
  std::vector<Stored> stored;
  // Every failure after the first stored file takes the stored ones away again.
  auto fail = [&](auto&& reply) -> std::optional<std::vector<Stored>> {
    for (const auto& s : stored) ::unlinkat(dir.get(), LastPiece(s.rel).c_str(), 0);
    reply();
    return std::nullopt;
  };
  for (Spool::File& part : spool.files()) {
    const std::string name = SanitizeFilename(part.filename);
    if (name.empty()) continue;
    // A refusal names the file, so a request of many says which one it was.
    if (auto refused = check(JoinPath(rel, name))) {
      refused->message += ": " + name;
      return fail([&] { SendRefusal(w, *refused); });
    }
    if (part.size > max_size) {
      return fail([&] { Internal(w, "failed to save file"); });
    }
    // The content reaches its own name whole, so a crash midway never leaves a truncated file
    // under the name.
    if (auto synced = base::SyncFile(part.fd.get(), part.filename); !synced) {
      return fail([&] { SaveFailed(w, synced); });
    }
    if (auto valid = ValidateFileContent(part.fd.get(), LowerExtension(name)); !valid) {
      return fail([&] {
        http::SendError(w, 415, "BAD_REQUEST",
                        "file content validation failed: " + valid.error().message() + ": " + name);
      });
    }
    part.fd.Reset();
    // Never over an existing name: a taken name gets the first free numbered one.
    auto place = [&](const std::string& to) {
      return base::Fs().RenameAt(spool.dir(), part.tmp.c_str(), dir.get(), to.c_str(),
                                 RENAME_NOREPLACE) == 0;
    };
    std::string stored_name = name;
    if (!place(stored_name)) {
      stored_name = GenerateUniqueName(tree, rel, name);
      if (!place(stored_name)) return fail([&] { Internal(w, "failed to create file"); });
    }
    part.placed = true;
    stored.push_back({name, JoinPath(rel, stored_name), part.size});
  }
  // The stored files are reported only once their names are on disk.
  if (!stored.empty()) {
    if (auto synced = base::SyncDirAt(dir.get(), tree.AbsPath(rel)); !synced) {
      return fail([&] { SaveFailed(w, synced); });
    }
  }
  return stored;
}

}  // namespace

void Handler::HandleUpload(http::ResponseWriter& w, http::Request& r) {
  const std::string too_large =
      "file too large (max " + std::to_string(limits_.max_upload_size >> 20) + " MB)";
  if (!r.body_status) return http::SendBodyFailure(w, r.body_status.error(), too_large);
  auto boundary = http::MultipartBoundary(r.headers.Get("Content-Type"));
  if (!boundary) return BadRequest(w, "invalid multipart form: " + boundary.error().message());
  auto base_res = guard_.Sanitize("/");
  if (!base_res) return BadRequest(w, "invalid path: " + base_res.error().message());
  auto tree = OpenTree(base_res->base, true);
  if (!tree) return Internal(w, "failed to create directory");

  UploadForm up{.target = r.Query("path")};
  if (!ReadUploadForm(w, r, *boundary, guard_, *tree, limits_.max_upload_size, too_large, up)) {
    return;
  }
  if (up.target.empty()) up.target = "/";
  auto res = guard_.Sanitize(up.target);
  if (!res) return BadRequest(w, "invalid path: " + res.error().message());
  auto dir = OpenTargetDir(w, *tree, res->rel, !up.spool.files().empty());
  if (!dir) return;
  auto stored = PlaceUploads(w, *tree, res->rel, *dir, up.spool, limits_.max_upload_size,
                             [&](const std::string& rel) { return CheckChange(r, rel, false); });
  if (!stored) return;

  base::Json uploaded = base::Json::array();
  for (const auto& s : *stored) {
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
  data["count"] = static_cast<int64_t>(stored->size());
  http::SendJSON(w, 200, data);
}

}  // namespace vt::files
