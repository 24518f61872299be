/*
 * Writes and reads files as byte streams and computes their SHA-256. FileSink gathers small writes
 * in a buffer, and hashes bytes in the order they go to the file; Close must follow the last
 * Write, because it flushes the rest, finishes the digest and gives the size. FileSource reads
 * straight from its descriptor, and ComputeChecksum runs such a source through a digest of the
 * same kind.
 */
#include "backup/stream.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/files.h"
#include "base/fs.h"
#include "base/strings.h"
#include "net/openssl_ptr.h"

namespace vt::backup {
namespace {

constexpr size_t kBufferSize = 1 << 20;

using Digest = net::DigestPtr;

Digest NewSha256() {
  Digest d(EVP_MD_CTX_new());
  if (d) EVP_DigestInit_ex(d.get(), EVP_sha256(), nullptr);
  return d;
}

std::string FinishHex(EVP_MD_CTX* d) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(d, md, &len);
  return base::HexEncode(std::string_view(reinterpret_cast<char*>(md), len));
}

}  // namespace

struct FileSink::State {
  // -1 marks a closed file: Write refuses it and the destructor leaves it alone.
  int fd = -1;
  std::string path;
  std::string buf;
  Digest digest;
  std::string hex;
  int64_t size = 0;
};

FileSink::FileSink(std::unique_ptr<State> s) : s_(std::move(s)) {}

// Closes the descriptor without draining, so bytes still in the buffer are lost when a sink is
// dropped without Close.
FileSink::~FileSink() {
  if (s_->fd >= 0) base::Fs().Close(s_->fd);
}

base::Result<std::unique_ptr<FileSink>> FileSink::Create(const std::string& path, int mode) {
  // O_EXCL makes an existing path an error instead of overwriting it, and O_NOFOLLOW refuses a
  // symbolic link as the last part of the path.
  const int fd = base::Fs().OpenAt(AT_FDCWD, path.c_str(),
                                   O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return base::OSError("create", path, errno);
  auto s = std::make_unique<State>();
  s->fd = fd;
  s->path = path;
  s->digest = NewSha256();
  s->buf.reserve(kBufferSize);
  if (!s->digest) return base::Internal("sha256: cannot create digest");
  return std::unique_ptr<FileSink>(new FileSink(std::move(s)));
}

base::Status FileSink::Drain() {
  if (s_->buf.empty()) return base::Ok();
  EVP_DigestUpdate(s_->digest.get(), s_->buf.data(), s_->buf.size());
  VT_TRY(base::WriteAll(s_->fd, s_->buf, s_->path));
  s_->size += static_cast<int64_t>(s_->buf.size());
  s_->buf.clear();
  return base::Ok();
}

base::Status FileSink::Write(std::string_view bytes) {
  if (s_->fd < 0) return base::FailedPrecondition("write " + s_->path + ": file is closed");
  // Drains first when the new bytes do not fit: with 1,000,000 bytes held, another 100,000 would
  // pass 1,048,576. A buffer filled exactly is kept until later.
  if (s_->buf.size() + bytes.size() > kBufferSize) VT_TRY(Drain());
  // A large block skips the buffer. The buffer is empty by now, since anything held plus this
  // block would have passed the limit above, so the order in file and digest is kept.
  if (bytes.size() >= kBufferSize) {
    EVP_DigestUpdate(s_->digest.get(), bytes.data(), bytes.size());
    VT_TRY(base::WriteAll(s_->fd, bytes, s_->path));
    s_->size += static_cast<int64_t>(bytes.size());
    return base::Ok();
  }
  s_->buf.append(bytes);
  return base::Ok();
}

base::Result<int64_t> FileSink::Close() {
  // If this fails, fd is still set and the destructor closes the file.
  VT_TRY(Drain());
  s_->hex = FinishHex(s_->digest.get());
  const int fd = s_->fd;
  // Cleared before the sync and close, so that no failure below leads the destructor to close the
  // same descriptor twice.
  s_->fd = -1;
  if (auto st = base::SyncFile(fd, s_->path); !st) {
    base::Fs().Close(fd);
    return std::move(st).error();
  }
  if (base::Fs().Close(fd) != 0) return base::OSError("close", s_->path, errno);
  return s_->size;
}

std::string FileSink::Sha256Hex() const { return s_->hex; }

base::Result<std::unique_ptr<FileSource>> FileSource::Open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::OSError("open", path, errno);
  return std::unique_ptr<FileSource>(new FileSource(fd, path));
}

FileSource::~FileSource() { ::close(fd_); }

base::Result<size_t> FileSource::Read(char* buf, size_t n) {
  // A read interrupted by a signal is tried again. A short count goes to the caller as it is, and
  // 0 means the end of the file.
  while (true) {
    const ssize_t got = ::read(fd_, buf, n);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return base::OSError("read", path_, errno);
  }
}

base::Result<std::string> ComputeChecksum(const std::string& path) {
  VT_ASSIGN_OR_RETURN(auto in, FileSource::Open(path));
  Digest d = NewSha256();
  if (!d) return base::Internal("sha256: cannot create digest");
  std::string buf(kBufferSize, '\0');
  while (true) {
    // Short reads are fine here: only the n bytes just read are hashed, and only 0 ends the loop.
    VT_ASSIGN_OR_RETURN(size_t n, in->Read(buf.data(), buf.size()));
    if (n == 0) break;
    EVP_DigestUpdate(d.get(), buf.data(), n);
  }
  return FinishHex(d.get());
}

}  // namespace vt::backup
