#include "backup/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "base/name_locale.h"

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

// Writes the header of `e`. Under the UTF-8 name locale the one warning the pax writer gives for
// these entries is a name that is not valid UTF-8, which it then stores byte for byte (its
// "hdrcharset=BINARY" record): the entry is written, so the warning is no failure.
bool WriteHeader(struct archive* a, archive_entry* e) {
  return archive_write_header(a, e) >= ARCHIVE_WARN;
}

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
  const base::Utf8NameLocale utf8_names;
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
  const base::Utf8NameLocale utf8_names;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return base::OSError("open", path, errno);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::OSError("stat", path, errno);
  Entry e = NewEntry(name, AE_IFREG, st.st_mode, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  if (!WriteHeader(a_, e.get())) return Fail("write header " + name);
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
  const base::Utf8NameLocale utf8_names;
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return base::OSError("stat", dir, errno);
  if (!S_ISDIR(st.st_mode)) return base::InvalidArgument(dir + " is not a directory");
  Entry e = NewEntry(prefix + "/", AE_IFDIR, st.st_mode, 0, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  if (!WriteHeader(a_, e.get())) return Fail("write header " + prefix);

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
  const base::Utf8NameLocale utf8_names;
  Entry e = NewEntry(name, AE_IFREG, static_cast<mode_t>(mode),
                     static_cast<int64_t>(content.size()), 0, 0);
  if (!WriteHeader(a_, e.get())) return Fail("write header " + name);
  if (archive_write_data(a_, content.data(), content.size()) !=
      static_cast<la_ssize_t>(content.size())) {
    return Fail("write " + name);
  }
  return base::Ok();
}

base::Status ArchiveWriter::Close() {
  const base::Utf8NameLocale utf8_names;
  const int rc = archive_write_close(a_);
  if (rc != ARCHIVE_OK) return Fail("finish archive");
  return base::Ok();
}

// --- reading ---------------------------------------------------------------------------------

namespace {

constexpr std::string_view kDamaged = "archive damaged: ";

base::Error Damaged(std::string_view what) {
  return base::InvalidArgument(std::string(kDamaged) + std::string(what));
}

// The gzip stream of `in` as the tar bytes it holds. zlib checks each member's trailer (the
// CRC32 and the length of what it holds) as it reaches it, so a stream read to its end has
// been proved whole: the archive library's own gzip reader skips those two fields. Members
// that follow one another are read as one stream, as gzip does; anything else after a
// member is damage.
class GzipSource final : public Source {
 public:
  explicit GzipSource(Source& in) : in_(in), buf_(kCopyBuffer) {}
  // Whether a failed Read was a fault of the stream itself (no gzip stream, damaged data),
  // whose error then says all there is to say.
  bool failed_itself() const { return own_error_; }
  ~GzipSource() override {
    if (started_) inflateEnd(&z_);
  }

  base::Result<size_t> Read(char* out, size_t n) override {
    if (n == 0) return size_t{0};
    while (true) {
      if (z_.avail_in == 0 && !in_eof_) VT_TRY(Fill());
      if (!started_) VT_TRY(Start());
      if (between_members_) {
        if (z_.avail_in == 0 && in_eof_) return size_t{0};
        // More bytes after a whole member: another member, or damage.
        if (z_.avail_in < 2 && !in_eof_) {
          VT_TRY(Fill());
          continue;
        }
        if (z_.avail_in < 2 || z_.next_in[0] != 0x1f || z_.next_in[1] != 0x8b) {
          return Own(Damaged(
              "unexpected data after the end of the compressed data; restore another backup"));
        }
        inflateReset(&z_);
        between_members_ = false;
      }
      if (z_.avail_in == 0 && in_eof_) {
        return Own(
            Damaged("the file ends before its compressed data does (it was cut short after it was "
                    "written); restore another backup"));
      }
      z_.next_out = reinterpret_cast<Bytef*>(out);
      z_.avail_out = static_cast<uInt>(std::min<size_t>(n, 1u << 30));
      const int rc = inflate(&z_, Z_NO_FLUSH);
      const size_t got = static_cast<size_t>(reinterpret_cast<char*>(z_.next_out) - out);
      if (rc == Z_STREAM_END) {
        between_members_ = true;
      } else if (rc == Z_DATA_ERROR) {
        return Own(DataError());
      } else if (rc == Z_MEM_ERROR) {
        return base::ResourceExhausted("gzip: out of memory");
      } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        return base::Internal("gzip: inflate failed");
      }
      if (got > 0) return got;
    }
  }

 private:
  // Reads more input behind what is still unread, which moves to the front of the buffer.
  base::Status Fill() {
    const size_t keep = z_.avail_in;
    if (keep > 0) std::memmove(buf_.data(), z_.next_in, keep);
    auto got = in_.Read(buf_.data() + keep, buf_.size() - keep);
    if (!got) {
      // A failure of the first read (a wrong passphrase, say) is one of the stream's opening.
      if (!started_) {
        return Own(base::InvalidArgument("not a valid gzip file: " + got.error().message()));
      }
      return std::move(got).error();
    }
    if (*got == 0) in_eof_ = true;
    z_.next_in = reinterpret_cast<Bytef*>(buf_.data());
    z_.avail_in = static_cast<uInt>(keep + *got);
    return base::Ok();
  }

  base::Status Start() {
    while (z_.avail_in < 2 && !in_eof_) VT_TRY(Fill());
    if (z_.avail_in < 2 || z_.next_in[0] != 0x1f || z_.next_in[1] != 0x8b) {
      return Own(base::InvalidArgument("not a valid gzip file: gzip: invalid header"));
    }
    // 16 + 15: a gzip wrapper (header and trailer checked) around a 32 KiB window.
    if (inflateInit2(&z_, 16 + MAX_WBITS) != Z_OK) return base::Internal("gzip: out of memory");
    started_ = true;
    return base::Ok();
  }

  base::Error DataError() const {
    const std::string_view msg = z_.msg != nullptr ? z_.msg : "";
    if (msg == "incorrect data check") {
      return Damaged(
          "the checksum (CRC32) at the end of the compressed data does not match what it holds; "
          "the file was changed after it was written, restore another backup");
    }
    if (msg == "incorrect length check") {
      return Damaged(
          "the length recorded at the end of the compressed data does not match what it holds; "
          "the file was changed after it was written, restore another backup");
    }
    if (msg == "incorrect header check" || msg == "unknown compression method") {
      return base::InvalidArgument("not a valid gzip file: gzip: " + std::string(msg));
    }
    return Damaged("the compressed data is invalid (" + std::string(msg) +
                   "); restore another backup");
  }

  base::Error Own(base::Error e) {
    own_error_ = true;
    return e;
  }

  Source& in_;
  std::vector<char> buf_;
  z_stream z_{};
  bool own_error_ = false;
  bool started_ = false;
  bool in_eof_ = false;
  bool between_members_ = false;
};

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
  const base::Utf8NameLocale utf8_names;
  GzipSource gz(in);
  ReadState state{gz};
  struct archive* a = archive_read_new();
  if (a == nullptr) return base::Internal("archive: out of memory");
  struct Freer {
    struct archive* a;
    ~Freer() { archive_read_free(a); }
  } freer{a};
  archive_read_support_format_tar(a);
  // The stream's own error (damaged gzip data, a failed decryption) says more than the
  // archive library's summary, and keeps its words.
  auto failure = [&](std::string_view step) -> base::Error {
    if (!state.status) {
      const base::Error& e = state.status.error();
      if (gz.failed_itself()) return e;
      return base::InvalidArgument(std::string(step) + ": " + e.message());
    }
    // A tar stream that does not parse may be damaged gzip data that zlib could not tell from
    // sound data before the trailer: the rest of the stream says which.
    while (true) {
      auto n = gz.Read(state.buf.data(), state.buf.size());
      if (!n && gz.failed_itself()) return n.error();
      if (!n || *n == 0) break;
    }
    return base::InvalidArgument(std::string(step) + ": " + ArchiveMessage(a));
  };
  if (archive_read_open(a, &state, nullptr, &ReadCallback, nullptr) != ARCHIVE_OK) {
    return failure("corrupt archive");
  }
  while (true) {
    archive_entry* entry = nullptr;
    const int rc = archive_read_next_header(a, &entry);
    if (rc == ARCHIVE_EOF) break;
    if (rc < ARCHIVE_WARN) return failure("corrupt archive");
    ArchiveEntry e;
    const char* name = archive_entry_pathname(entry);
    e.name = name != nullptr ? name : "";
    e.size = archive_entry_size(entry);
    e.regular = archive_entry_filetype(entry) == AE_IFREG;
    e.directory = archive_entry_filetype(entry) == AE_IFDIR;
    LibarchiveEntryReader reader(a);
    // Where the stream failed under the callback, the stream's fault is the one to tell.
    if (auto st = on_entry(e, reader); !st) return !state.status ? failure("corrupt archive") : st;
    // Whatever the callback left of the content is read (and so checked) here.
    if (archive_read_data_skip(a) != ARCHIVE_OK) return failure("corrupt archive");
  }
  // Read the rest of the gzip stream too, through its trailer, and so what follows it: the
  // data is proved by its checksum and a container authenticated to its last chunk.
  while (true) {
    auto n = gz.Read(state.buf.data(), state.buf.size());
    if (!n) return gz.failed_itself() ? n.error() : base::Wrap(n.error(), "corrupt archive");
    if (*n == 0) return base::Ok();
  }
}

}  // namespace vt::backup
