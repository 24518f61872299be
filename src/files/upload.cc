// Members of files::Handler declared in files/handler.h: the upload endpoint.
// The upload endpoint: a multipart form of files stored in one directory under the name
// policy; a refused request leaves none of its files behind.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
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

  // The form is read as it arrives: file contents go to the spool, never to memory.
  std::string target = r.Query("path");
  Fd target_dir;  // the spool's directory when it is the target's; outlives the spool
  Spool spool;
  // The target directory when it is known and exists, else the base directory; the checks of
  // the target run in full once the form is read.
  auto spool_dir = [&]() -> int {
    if (target.empty()) return tree->fd();
    auto res = guard_.Sanitize(target);
    if (!res) return tree->fd();
    auto st = tree->Stat(res->rel);
    if (!st || !S_ISDIR(st->st_mode)) return tree->fd();
    auto dir = tree->OpenDir(res->rel);
    if (!dir) return tree->fd();
    target_dir = std::move(*dir);
    return target_dir.get();
  };
  std::optional<std::string> refusal;  // a file name refused while reading
  bool spool_failed = false;
  base::Status spool_error = base::Ok();  // why, when it failed
  enum class Into { kNothing, kPath, kFile } into = Into::kNothing;
  std::string field;
  Spool::File* file = nullptr;
  http::MultipartReader form(
      *boundary,
      {.part = [&](const http::FormPart& part) -> base::Status {
         into = Into::kNothing;
         if (part.name == "path" && !part.is_file && target.empty()) {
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
           if (file->size + static_cast<int64_t>(data.size()) <= limits_.max_upload_size) {
             if (auto wrote = base::WriteAll(file->fd.get(), data, file->filename); !wrote) {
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
         if (into == Into::kPath && target.empty()) target = field;
         into = Into::kNothing;
         return base::Ok();
       }});
  base::Status read = base::Ok();
  if (r.body_source != nullptr) {
    std::vector<char> buf(kReadBlock);
    for (;;) {
      auto n = r.body_source->Read(buf.data(), buf.size());
      if (!n) return http::SendBodyFailure(w, n.error(), too_large);
      if (*n == 0) break;
      if (read) read = form.Feed(std::string_view(buf.data(), *n));
      // After a refusal the rest is not read: the connection closes after the reply.
      if (!read) break;
    }
  } else {
    read = form.Feed(r.body);
  }
  if (read) read = form.Finish();
  if (refusal) return BadRequest(w, *refusal);
  if (spool_failed) return SaveFailed(w, spool_error);
  if (!read) return BadRequest(w, "invalid multipart form: " + read.error().message());
  if (target.empty()) target = "/";

  auto res = guard_.Sanitize(target);
  if (!res) return BadRequest(w, "invalid path: " + res.error().message());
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
  if (spool.files().empty()) return BadRequest(w, "no files uploaded");
  auto dir = tree->OpenDir(res->rel);
  if (!dir) return Internal(w, "failed to stat directory");

  std::vector<Stored> stored;
  // Every failure after the first stored file takes the stored ones away again.
  auto fail = [&](auto&& reply) {
    for (const auto& s : stored) ::unlinkat(dir->get(), LastPiece(s.rel).c_str(), 0);
    reply();
  };
  for (Spool::File& part : spool.files()) {
    const std::string name = SanitizeFilename(part.filename);
    if (name.empty()) continue;
    const std::string rel = JoinPath(res->rel, name);
    // A refusal names the file, so a request of many says which one it was.
    if (auto refused = CheckChange(r, rel, false)) {
      refused->message += ": " + name;
      return fail([&] { SendRefusal(w, *refused); });
    }
    if (part.size > limits_.max_upload_size) {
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
      return base::Fs().RenameAt(spool.dir(), part.tmp.c_str(), dir->get(), to.c_str(),
                                 RENAME_NOREPLACE) == 0;
    };
    std::string stored_name = name;
    if (!place(stored_name)) {
      stored_name = GenerateUniqueName(*tree, res->rel, name);
      if (!place(stored_name)) return fail([&] { Internal(w, "failed to create file"); });
    }
    part.placed = true;
    stored.push_back({name, JoinPath(res->rel, stored_name), part.size});
  }
  // The stored files are reported only once their names are on disk.
  if (!stored.empty()) {
    if (auto synced = base::SyncDirAt(dir->get(), tree->AbsPath(res->rel)); !synced) {
      return fail([&] { SaveFailed(w, synced); });
    }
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
