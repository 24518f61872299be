#include "backup/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace vt::backup {
namespace {

constexpr size_t kCopyBuffer = 256 * 1024;

std::string ArchiveMessage(struct archive* a) {
  const char* msg = archive_error_string(a);
  return msg != nullptr ? msg : "unknown archive error";
}

struct EntryDeleter {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};
using Entry = std::unique_ptr<archive_entry, EntryDeleter>;

Entry NewEntry(const std::string& name, mode_t type, mode_t perm, int64_t size, time_t mtime,
               long mtime_nsec) {
  Entry e(archive_entry_new());
  archive_entry_set_pathname(e.get(), name.c_str());
  archive_entry_set_filetype(e.get(), type);
  archive_entry_set_perm(e.get(), perm & 07777);
  archive_entry_set_size(e.get(), size);
  archive_entry_set_mtime(e.get(), mtime, mtime_nsec);
  return e;
}

}  // namespace

// The C callbacks of libarchive's writer, forwarding to the writer's Sink.
struct ArchiveCallbacks {
  static la_ssize_t Write(struct archive* a, void* self, const void* buf, size_t n) {
    auto* w = static_cast<ArchiveWriter*>(self);
    auto st = w->out_.Write(std::string_view(static_cast<const char*>(buf), n));
    if (!st) {
      w->sink_status_ = st;
      archive_set_error(a, EIO, "%s", st.error().message().c_str());
      return -1;
    }
    return static_cast<la_ssize_t>(n);
  }
};

ArchiveWriter::ArchiveWriter(Sink& out) : out_(out) {}

ArchiveWriter::~ArchiveWriter() {
  if (a_ != nullptr) archive_write_free(a_);
}

base::Result<std::unique_ptr<ArchiveWriter>> ArchiveWriter::Open(Sink& out) {
  std::unique_ptr<ArchiveWriter> w(new ArchiveWriter(out));
  w->a_ = archive_write_new();
  if (w->a_ == nullptr) return base::Internal("archive: out of memory");
  if (archive_write_add_filter_gzip(w->a_) != ARCHIVE_OK ||
      archive_write_set_format_pax_restricted(w->a_) != ARCHIVE_OK ||
      archive_write_set_bytes_in_last_block(w->a_, 1) != ARCHIVE_OK ||
      archive_write_open(w->a_, w.get(), nullptr, &ArchiveCallbacks::Write, nullptr) !=
          ARCHIVE_OK) {
    return w->Fail("open archive");
  }
  return w;
}

base::Error ArchiveWriter::Fail(std::string_view step) {
  if (!sink_status_) return base::Wrap(sink_status_.error(), step);
  return base::Internal(std::string(step) + ": " + ArchiveMessage(a_));
}

base::Status ArchiveWriter::AddFile(const std::string& path, const std::string& name) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return base::OSError("open", path, errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::OSError("stat", path, errno);
  Entry e = NewEntry(name, AE_IFREG, st.st_mode, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  if (archive_write_header(a_, e.get()) != ARCHIVE_OK) return Fail("write header " + name);
  std::vector<char> buf(kCopyBuffer);
  int64_t left = st.st_size;
  while (left > 0) {
    const ssize_t n = ::read(fd, buf.data(), std::min<int64_t>(left, buf.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::OSError("read", path, errno);
    if (n == 0) return base::Internal("read " + path + ": file shrank while it was archived");
    if (archive_write_data(a_, buf.data(), static_cast<size_t>(n)) != n) {
      return Fail("write " + name);
    }
    left -= n;
  }
  return base::Ok();
}

base::Status ArchiveWriter::AddTree(const std::string& dir, const std::string& prefix) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return base::OSError("stat", dir, errno);
  if (!S_ISDIR(st.st_mode)) return base::InvalidArgument(dir + " is not a directory");
  Entry e = NewEntry(prefix + "/", AE_IFDIR, st.st_mode, 0, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  if (archive_write_header(a_, e.get()) != ARCHIVE_OK) return Fail("write header " + prefix);

  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return base::OSError("open directory", dir, errno);
  std::vector<std::string> names;
  errno = 0;
  while (dirent* ent = ::readdir(d)) {
    const std::string_view n(ent->d_name);
    if (n != "." && n != "..") names.emplace_back(n);
  }
  const int read_errno = errno;
  ::closedir(d);
  if (read_errno != 0) return base::OSError("read directory", dir, read_errno);
  std::sort(names.begin(), names.end());
  for (const auto& n : names) {
    const std::string path = dir + "/" + n;
    const std::string name = prefix + "/" + n;
    struct stat child {};
    if (::lstat(path.c_str(), &child) != 0) {
      if (errno == ENOENT) continue;  // removed while we walked
      return base::OSError("stat", path, errno);
    }
    if (S_ISDIR(child.st_mode)) {
      VT_TRY(AddTree(path, name));
    } else if (S_ISREG(child.st_mode)) {
      VT_TRY(AddFile(path, name));
    }
  }
  return base::Ok();
}

base::Status ArchiveWriter::AddText(const std::string& name, std::string_view content, int mode) {
  Entry e = NewEntry(name, AE_IFREG, static_cast<mode_t>(mode),
                     static_cast<int64_t>(content.size()), 0, 0);
  if (archive_write_header(a_, e.get()) != ARCHIVE_OK) return Fail("write header " + name);
  if (archive_write_data(a_, content.data(), content.size()) !=
      static_cast<la_ssize_t>(content.size())) {
    return Fail("write " + name);
  }
  return base::Ok();
}

base::Status ArchiveWriter::Close() {
  const int rc = archive_write_close(a_);
  if (rc != ARCHIVE_OK) return Fail("finish archive");
  return base::Ok();
}

// --- reading ---------------------------------------------------------------------------------

namespace {

struct ReadState {
  Source& in;
  std::vector<char> buf = std::vector<char>(kCopyBuffer);
  base::Status status;
};

la_ssize_t ReadCallback(struct archive* a, void* data, const void** out) {
  auto* s = static_cast<ReadState*>(data);
  auto n = s->in.Read(s->buf.data(), s->buf.size());
  if (!n) {
    s->status = n.error();
    archive_set_error(a, EIO, "%s", n.error().message().c_str());
    return -1;
  }
  *out = s->buf.data();
  return static_cast<la_ssize_t>(*n);
}

class LibarchiveEntryReader final : public EntryReader {
 public:
  explicit LibarchiveEntryReader(struct archive* a) : a_(a) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    const la_ssize_t got = archive_read_data(a_, buf, n);
    if (got < 0) return base::InvalidArgument(ArchiveMessage(a_));
    return static_cast<size_t>(got);
  }

 private:
  struct archive* a_;
};

}  // namespace

base::Status ReadArchive(
    Source& in, const std::function<base::Status(const ArchiveEntry&, EntryReader&)>& on_entry) {
  ReadState state{in};
  struct archive* a = archive_read_new();
  if (a == nullptr) return base::Internal("archive: out of memory");
  struct Freer {
    struct archive* a;
    ~Freer() { archive_read_free(a); }
  } freer{a};
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  // The source's own error (a failed decryption, say) says more than libarchive's summary.
  auto failure = [&](std::string_view step) {
    std::string cause = !state.status ? state.status.error().message() : ArchiveMessage(a);
    return base::InvalidArgument(std::string(step) + ": " + cause);
  };
  if (archive_read_open(a, &state, nullptr, &ReadCallback, nullptr) != ARCHIVE_OK) {
    return failure("not a valid gzip file");
  }
  bool first = true;
  while (true) {
    archive_entry* entry = nullptr;
    const int rc = archive_read_next_header(a, &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) {
      if (first &&
          (archive_filter_count(a) < 2 || archive_filter_code(a, 0) != ARCHIVE_FILTER_GZIP)) {
        return failure("not a valid gzip file");
      }
      return failure("corrupt archive");
    }
    if (first && archive_filter_code(a, 0) != ARCHIVE_FILTER_GZIP) {
      return base::InvalidArgument("not a valid gzip file: gzip: invalid header");
    }
    first = false;
    ArchiveEntry e;
    const char* name = archive_entry_pathname(entry);
    e.name = name != nullptr ? name : "";
    e.size = archive_entry_size(entry);
    e.regular = archive_entry_filetype(entry) == AE_IFREG;
    e.directory = archive_entry_filetype(entry) == AE_IFDIR;
    LibarchiveEntryReader reader(a);
    VT_TRY(on_entry(e, reader));
    // Whatever the callback left of the content is read (and so checked) here.
    if (archive_read_data_skip(a) != ARCHIVE_OK) return failure("corrupt archive");
  }
  if (first && archive_filter_code(a, 0) != ARCHIVE_FILTER_GZIP) {
    return base::InvalidArgument("not a valid gzip file: gzip: invalid header");
  }
  // Read what follows the end-of-archive blocks too, so that a container is authenticated to
  // its last chunk.
  while (true) {
    auto n = in.Read(state.buf.data(), state.buf.size());
    if (!n) return base::Wrap(n.error(), "corrupt archive");
    if (*n == 0) return base::Ok();
  }
}

}  // namespace vt::backup
