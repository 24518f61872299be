#include "files/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <set>
#include <utility>

#include "base/file_names.h"
#include "base/files.h"
#include "base/name_locale.h"
#include "base/strings.h"
#include "files/guard.h"
#include "files/ops.h"
#include "files/pathutil.h"

namespace vt::files {
namespace {

constexpr size_t kBufferSize = 256 << 10;

struct WriteDeleter {
  void operator()(struct archive* a) const { archive_write_free(a); }
};
struct ReadDeleter {
  void operator()(struct archive* a) const { archive_read_free(a); }
};
struct EntryDeleter {
  void operator()(struct archive_entry* e) const { archive_entry_free(e); }
};

base::Error ArchiveError(struct archive* a, std::string_view what) {
  const char* msg = archive_error_string(a);
  return base::Internal(std::string(what) + ": " + (msg != nullptr ? msg : "unknown error"));
}

using Identity = std::pair<dev_t, ino_t>;
Identity IdentityOf(const struct stat& st) { return {st.st_dev, st.st_ino}; }

class Packer {
 public:
  Packer(const Tree& tree, struct archive* a, std::string base_abs, std::set<Identity> skip)
      : tree_(tree),
        a_(a),
        base_abs_(std::move(base_abs)),
        skip_(std::move(skip)),
        entry_(archive_entry_new()),
        buf_(new char[kBufferSize]) {}

  // Adds the file or directory open as `fd` (information `st`), reached at `walk_abs` (how the
  // walk spelled it, which names the entry) and lying at `rel` beneath the tree.
  base::Result<int> Add(Fd fd, const struct stat& st, const std::string& walk_abs,
                        const std::string& rel) {
    if (skip_.count(IdentityOf(st)) != 0) return 0;  // the archive being written
    std::string name = RelPath(base_abs_, walk_abs);
    if (name.rfind("..", 0) == 0) return base::InvalidArgument("path traversal detected: " + name);
    if (S_ISDIR(st.st_mode)) return AddDir(std::move(fd), st, walk_abs, rel, name + "/");
    if (!S_ISREG(st.st_mode)) return 0;  // devices, pipes and sockets hold no file content
    return AddFile(fd.get(), st, name, rel);
  }

 private:
  base::Status WriteHeader(const std::string& name, const struct stat& st, mode_t type) {
    archive_entry_clear(entry_.get());
    archive_entry_set_pathname(entry_.get(), name.c_str());
    archive_entry_set_filetype(entry_.get(), type);
    archive_entry_set_perm(entry_.get(), st.st_mode & 0777);
    archive_entry_set_size(entry_.get(), type == AE_IFREG ? st.st_size : 0);
    archive_entry_set_mtime(entry_.get(), st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    if (archive_write_header(a_, entry_.get()) < ARCHIVE_WARN) {
      return ArchiveError(a_, "write header " + name);
    }
    return base::Ok();
  }

  base::Result<int> AddFile(int fd, const struct stat& st, const std::string& name,
                            const std::string& rel) {
    VT_TRY(WriteHeader(name, st, AE_IFREG));
    int64_t left = st.st_size;
    while (left > 0) {
      const ssize_t n = ::read(fd, buf_.get(), std::min<int64_t>(left, kBufferSize));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::OSError("read", tree_.AbsPath(rel), errno);
      if (n == 0) break;  // shrank while being read: the entry is padded
      if (archive_write_data(a_, buf_.get(), static_cast<size_t>(n)) < 0) {
        return ArchiveError(a_, "write " + name);
      }
      left -= n;
    }
    return 1;
  }

  base::Result<int> AddDir(Fd dir, const struct stat& st, const std::string& walk_abs,
                           const std::string& rel, const std::string& name) {
    // A link back to a directory being walked would never end; it is left out.
    if (!on_path_.insert(IdentityOf(st)).second) return 0;
    VT_TRY(WriteHeader(name, st, AE_IFDIR));
    int count = 0;
    auto names = ReadNames(dir.get(), tree_.AbsPath(rel));
    if (!names) return names.error();
    for (const auto& child : *names) {
      const std::string child_walk = walk_abs == "/" ? "/" + child : walk_abs + "/" + child;
      struct stat cst;
      if (::fstatat(dir.get(), child.c_str(), &cst, AT_SYMLINK_NOFOLLOW) != 0) {
        return base::OSError("lstat", child_walk, errno);
      }
      std::string child_rel = JoinPath(rel, child);
      Fd child_fd;
      if (S_ISLNK(cst.st_mode)) {
        // Followed only to a place inside the base, judged as a client path would be.
        VT_ASSIGN_OR_RETURN(std::string target,
                            ResolveThroughAncestor(tree_.AbsPath(child_rel), "invalid path"));
        if (!IsPathInside(target, tree_.base())) {
          return base::InvalidArgument("access denied: path escapes base directory");
        }
        child_rel = RelBelow(target, tree_.base());
        VT_ASSIGN_OR_RETURN(child_fd, tree_.OpenAt(child_rel, O_RDONLY | O_NONBLOCK));
        if (::fstat(child_fd.get(), &cst) != 0) return base::OSError("stat", child_walk, errno);
      } else if (S_ISDIR(cst.st_mode) || S_ISREG(cst.st_mode)) {
        const int fd = ::openat(dir.get(), child.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return base::OSError("open", child_walk, errno);
        child_fd = Fd(fd);
      } else {
        continue;
      }
      VT_ASSIGN_OR_RETURN(int n, Add(std::move(child_fd), cst, child_walk, child_rel));
      count += n;
    }
    on_path_.erase(IdentityOf(st));
    return count;
  }

  const Tree& tree_;
  struct archive* a_;
  const std::string base_abs_;
  const std::set<Identity> skip_;
  std::set<Identity> on_path_;  // directories of the current walk, outermost first
  std::unique_ptr<struct archive_entry, EntryDeleter> entry_;
  std::unique_ptr<char[]> buf_;
};

}  // namespace

bool IsValidArchivePath(std::string_view name) {
  return !name.empty() && name.front() != '/' && name.find("..") == std::string_view::npos &&
         name.find('\\') == std::string_view::npos && !base::HasControlChar(name);
}

base::Result<int> CreateArchive(const Tree& tree, std::string_view format, std::string_view out_rel,
                                const std::vector<std::string>& paths, std::string_view base_rel) {
  if (paths.empty()) return base::InvalidArgument("paths required");
  // Names go into the archive as UTF-8 (tar's pax records, zip's UTF-8 flag), or byte for byte
  // where they are not valid UTF-8.
  const base::Utf8NameLocale utf8_names;
  VT_ASSIGN_OR_RETURN(auto parent, tree.OpenParent(out_rel));
  const int dir = parent.first.get();
  const std::string& name = parent.second;

  // Written under a temporary name and renamed into place once complete (base::TempFile), so a
  // failure leaves any earlier archive of that name as it was.
  VT_ASSIGN_OR_RETURN(base::TempFile out,
                      base::TempFile::CreateAt(dir, tree.AbsPath(DirPart(CleanPath(out_rel))), name,
                                               kWriteTag, 0666));
  const int fd = out.fd();

  std::set<Identity> skip;
  struct stat st;
  if (::fstat(fd, &st) == 0) skip.insert(IdentityOf(st));
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) skip.insert(IdentityOf(st));

  std::unique_ptr<struct archive, WriteDeleter> a(archive_write_new());
  if (format == "zip") {
    archive_write_set_format_zip(a.get());
    archive_write_set_options(a.get(), "zip:compression=deflate");
  } else {
    archive_write_add_filter_gzip(a.get());
    archive_write_set_format_pax_restricted(a.get());
  }
  archive_write_set_bytes_in_last_block(a.get(), 1);
  if (archive_write_open_fd(a.get(), fd) != ARCHIVE_OK)
    return ArchiveError(a.get(), "open archive");

  Packer packer(tree, a.get(), tree.AbsPath(base_rel), skip);
  int count = 0;
  for (const auto& rel : paths) {
    VT_ASSIGN_OR_RETURN(Fd in, tree.OpenAt(rel, O_RDONLY | O_NONBLOCK));
    if (::fstat(in.get(), &st) != 0) return base::OSError("stat", tree.AbsPath(rel), errno);
    VT_ASSIGN_OR_RETURN(int n, packer.Add(std::move(in), st, tree.AbsPath(rel), CleanPath(rel)));
    count += n;
  }
  // An archive whose last block or compressed tail did not reach the disk is no archive.
  if (archive_write_close(a.get()) != ARCHIVE_OK) return ArchiveError(a.get(), "close archive");
  // Synced before the rename and the directory after it, so a power cut leaves the earlier
  // archive or the whole new one under the name, never a short one.
  VT_TRY(out.Commit(name));
  return count;
}

namespace {

class Unpacker {
 public:
  Unpacker(const Tree& tree, std::string_view format, std::string archive_rel, std::string out_rel,
           const ExtractLimits& limits, const ExtractCheck& check)
      : tree_(tree),
        zip_(format == "zip"),
        archive_rel_(std::move(archive_rel)),
        out_rel_(std::move(out_rel)),
        out_abs_(tree.AbsPath(out_rel_)),
        limits_(limits),
        check_(check),
        buf_(new char[kBufferSize]) {}

  ExtractOutcome Run() {
    // The first pass reads the headers only: a refused name, a crossed limit, names that
    // collide as file and directory or a damaged archive are found before anything is written.
    if (auto st = Pass(false); !st) return Fail(std::move(st).error());
    if (out_.refusal) return std::move(out_);
    if (auto st = Pass(true); !st) return Fail(std::move(st).error());
    if (out_.refusal) {
      Rollback();
      return std::move(out_);
    }
    if (auto st = PlaceAll(); !st) return Fail(std::move(st).error());
    if (auto st = SyncPlaced(); !st) return Fail(std::move(st).error());
    // Complete: the files that were replaced are let go.
    for (auto& p : pending_) {
      if (!p.backup.empty()) ::unlinkat(p.dir.get(), p.backup.c_str(), 0);
    }
    return std::move(out_);
  }

 private:
  struct Pending {
    Fd dir;              // holds `tmp`'s directory, so it is declared first
    base::TempFile tmp;  // the unpacked file, until it is placed
    std::string name, rel;
    std::string backup;   // where the file it replaced is kept until the end, if any
    bool placed = false;  // renamed into place
  };

  ExtractOutcome Fail(base::Error e) {
    Rollback();
    out_.error = std::move(e);
    return std::move(out_);
  }

  // Renames every unpacked file into place, each existing file it replaces kept under a
  // temporary name first (a hard link, so the name never stands empty), so that Rollback can
  // put it back.
  base::Status PlaceAll() {
    for (auto& p : pending_) {
      const int dir = p.dir.get();
      struct stat st;
      if (::fstatat(dir, p.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(st.st_mode)) {
        std::string backup = base::TemporaryName(p.name, kReplacedTag);
        if (::linkat(dir, p.name.c_str(), dir, backup.c_str(), 0) != 0 &&
            ::renameat(dir, p.name.c_str(), dir, backup.c_str()) != 0) {
          return base::OSError("keep replaced file", tree_.AbsPath(p.rel), errno);
        }
        p.backup = std::move(backup);
      }
      // The directories are synced once for all files (SyncPlaced).
      VT_TRY(p.tmp.Commit(p.name, {.replace = true, .sync_dir = false}));
      p.placed = true;
    }
    return base::Ok();
  }

  // Makes the placed names durable: each directory a file was placed in, and the parent of each
  // directory made, synced once.
  base::Status SyncPlaced() {
    std::set<std::pair<dev_t, ino_t>> synced;
    auto sync = [&](int dir, const std::string& rel) -> base::Status {
      struct stat st;
      if (::fstat(dir, &st) == 0 && !synced.insert({st.st_dev, st.st_ino}).second) {
        return base::Ok();
      }
      return base::SyncDirAt(dir, tree_.AbsPath(DirPart(rel)));
    };
    for (const auto& p : pending_) VT_TRY(sync(p.dir.get(), p.rel));
    for (const auto& rel : created_) {
      VT_ASSIGN_OR_RETURN(auto parent, tree_.OpenParent(rel));
      VT_TRY(sync(parent.first.get(), rel));
    }
    return base::Ok();
  }

  // Takes back everything the extraction did: placed files are removed or, where they replaced
  // one, the earlier file is put back (latest first, so a name unpacked twice ends as it began);
  // temporary files and the directories made go.
  void Rollback() {
    for (auto it = pending_.rbegin(); it != pending_.rend(); ++it) {
      const int dir = it->dir.get();
      if (it->placed) {
        if (!it->backup.empty()) {
          ::renameat(dir, it->backup.c_str(), dir, it->name.c_str());
        } else {
          ::unlinkat(dir, it->name.c_str(), 0);
        }
      } else {
        it->tmp.Discard();
        // A backup made as a second link leaves the name in place, and renaming one link of a
        // file onto another does nothing: the backup name then goes on its own.
        if (!it->backup.empty() &&
            ::renameat(dir, it->backup.c_str(), dir, it->name.c_str()) == 0) {
          ::unlinkat(dir, it->backup.c_str(), 0);
        }
      }
    }
    pending_.clear();
    for (auto it = created_.rbegin(); it != created_.rend(); ++it) {
      auto parent = tree_.OpenParent(*it);
      if (parent) ::unlinkat(parent->first.get(), parent->second.c_str(), AT_REMOVEDIR);
    }
    created_.clear();
  }

  // Header pass: notes `rel` as a file or a directory (its parents below the output directory
  // as directories); a name taken both ways is refused, since one of them could not be made.
  // Gives false when refused.
  bool NoteName(const std::string& rel, bool is_dir, const std::string& name) {
    auto collide = [&] {
      out_.refusal =
          Refusal{400, "BAD_REQUEST", "archive entries collide as file and directory: " + name};
      return false;
    };
    for (std::string up = DirPart(rel); up != out_rel_ && up != "."; up = DirPart(up)) {
      if (files_.contains(up)) return collide();
      if (!dirs_.insert(up).second) break;  // its parents are noted already
    }
    if (is_dir) {
      if (files_.contains(rel)) return collide();
      dirs_.insert(rel);
    } else {
      if (dirs_.contains(rel)) return collide();
      files_.insert(rel);
    }
    return true;
  }

  base::Status Pass(bool write) {
    VT_ASSIGN_OR_RETURN(Fd fd, tree_.OpenAt(archive_rel_, O_RDONLY));
    std::unique_ptr<struct archive, ReadDeleter> a(archive_read_new());
    if (zip_) {
      archive_read_support_format_zip_seekable(a.get());
    } else {
      archive_read_support_filter_gzip(a.get());
      archive_read_support_format_tar(a.get());
    }
    if (archive_read_open_fd(a.get(), fd.get(), 64 << 10) != ARCHIVE_OK) {
      return ArchiveError(a.get(), "open archive");
    }
    int count = 0;
    int64_t declared = 0;
    written_ = 0;
    for (;;) {
      struct archive_entry* e = nullptr;
      const int r = archive_read_next_header(a.get(), &e);
      if (r == ARCHIVE_EOF) break;
      if (r < ARCHIVE_WARN) return ArchiveError(a.get(), "read archive");
      const char* raw = archive_entry_pathname(e);
      const std::string name = raw != nullptr ? raw : "";
      if (base::HasControlChar(name)) {
        out_.refusal = Refusal{400, "BAD_REQUEST",
                               "invalid name in archive (control character): " + base::Quote(name)};
        return base::Ok();
      }
      if (!IsValidArchivePath(name)) {
        return base::InvalidArgument("path traversal detected in archive: " + name);
      }
      auto target = ResolveThroughAncestor(JoinPath(out_abs_, name), "invalid path in archive");
      if (!target) return base::InvalidArgument("invalid path in archive: " + name);
      if (!IsPathInside(*target, out_abs_)) {
        return base::InvalidArgument("path escapes output directory: " + name);
      }
      if (++count > limits_.max_files) {
        return base::ResourceExhausted("extraction limit reached (" +
                                       std::to_string(limits_.max_files) + " files)");
      }
      declared += archive_entry_size_is_set(e) ? std::max<int64_t>(archive_entry_size(e), 0) : 0;
      if (declared > limits_.max_bytes) return SizeExceeded();
      out_.entries = count;

      const mode_t type = archive_entry_filetype(e);
      const bool is_dir = type == AE_IFDIR || (zip_ && name.back() == '/');
      const bool is_file = !is_dir && (zip_ || type == AE_IFREG);
      if (!is_dir && !is_file) continue;  // links, devices and pipes are read past
      const std::string rel = RelBelow(*target, tree_.base());
      if (check_) {
        if (auto refusal = check_(rel, is_dir)) {
          refusal->message += ": " + name;
          out_.refusal = std::move(refusal);
          return base::Ok();
        }
      }
      if (!write) {
        if (!NoteName(rel, is_dir, name)) return base::Ok();
        continue;
      }
      if (is_dir) {
        VT_TRY(MakeDir(rel, archive_entry_perm(e) & 0750));
      } else {
        const char* link = type == AE_IFLNK ? archive_entry_symlink(e) : nullptr;
        VT_TRY(WriteFile(a.get(), rel, link));
      }
    }
    return base::Ok();
  }

  base::Status SizeExceeded() const {
    return base::ResourceExhausted("extraction size exceeds limit (" +
                                   std::to_string(limits_.max_bytes >> 20) + " MB)");
  }

  base::Status MakeDir(const std::string& rel, mode_t mode) {
    if (rel == ".") return base::Ok();
    VT_TRY(tree_.MakeDirs(DirPart(rel), 0750, &created_));
    VT_ASSIGN_OR_RETURN(auto parent, tree_.OpenParent(rel));
    if (::mkdirat(parent.first.get(), parent.second.c_str(), mode) == 0) {
      created_.push_back(rel);
      return base::Ok();
    }
    if (errno != EEXIST) return base::OSError("mkdir", tree_.AbsPath(rel), errno);
    VT_ASSIGN_OR_RETURN(auto st, tree_.Stat(rel));
    if (!S_ISDIR(st.st_mode)) return base::OSError("mkdir", tree_.AbsPath(rel), ENOTDIR);
    return base::Ok();
  }

  base::Status WriteFile(struct archive* a, const std::string& rel, const char* link_text) {
    VT_TRY(tree_.MakeDirs(DirPart(rel), 0750, &created_));
    VT_ASSIGN_OR_RETURN(auto parent, tree_.OpenParent(rel));
    const int dir = parent.first.get();
    struct stat st;
    if (::fstatat(dir, parent.second.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(st.st_mode)) {
      return base::OSError("open", tree_.AbsPath(rel), EISDIR);
    }
    VT_ASSIGN_OR_RETURN(base::TempFile tmp,
                        base::TempFile::CreateAt(parent.first.get(), tree_.AbsPath(DirPart(rel)),
                                                 parent.second, kExtractTag, 0640));
    pending_.push_back(
        Pending{std::move(parent.first), std::move(tmp), std::move(parent.second), rel});
    base::TempFile& out = pending_.back().tmp;
    auto put = [&](const char* data, size_t n) -> base::Status {
      written_ += static_cast<int64_t>(n);
      // Declared sizes can lie: the bytes really written count as well.
      if (written_ > limits_.max_bytes) return SizeExceeded();
      return out.Write(std::string_view(data, n));
    };
    if (link_text != nullptr) {
      VT_TRY(put(link_text, std::char_traits<char>::length(link_text)));
    } else {
      for (;;) {
        const la_ssize_t n = archive_read_data(a, buf_.get(), kBufferSize);
        if (n < 0) return ArchiveError(a, "read " + rel);
        if (n == 0) break;
        VT_TRY(put(buf_.get(), static_cast<size_t>(n)));
      }
    }
    // Synced and renamed into place with the others once every entry is written (PlaceAll).
    return base::Ok();
  }

  const Tree& tree_;
  const bool zip_;
  const std::string archive_rel_, out_rel_, out_abs_;
  const ExtractLimits limits_;
  const ExtractCheck& check_;
  std::unique_ptr<char[]> buf_;
  ExtractOutcome out_;
  std::vector<Pending> pending_;
  std::vector<std::string> created_;
  std::set<std::string> files_, dirs_;  // names of the header pass, relative to the tree
  int64_t written_ = 0;
};

}  // namespace

ExtractOutcome ExtractArchive(const Tree& tree, std::string_view format,
                              std::string_view archive_rel, std::string_view out_rel,
                              const ExtractLimits& limits, const ExtractCheck& check) {
  auto st = tree.Stat(archive_rel);
  if (!st) return {0, st.error(), std::nullopt};
  if (st->st_size > kMaxArchiveInput) {
    return {0,
            base::InvalidArgument("archive size (" + std::to_string(st->st_size >> 20) +
                                  " MB) exceeds maximum allowed size (" +
                                  std::to_string(kMaxArchiveInput >> 20) + " MB)"),
            std::nullopt};
  }
  // UTF-8 names come out as the same bytes whatever the process's locale.
  const base::Utf8NameLocale utf8_names;
  Unpacker u(tree, format, std::string(archive_rel), CleanPath(out_rel), limits, check);
  return u.Run();
}

}  // namespace vt::files
