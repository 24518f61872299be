// The byte streams that the backup layers are stacked on: a Sink takes bytes (the archive
// file, the encrypting layer), a Source gives them (the archive file, the decrypting layer).
// FileSink writes a file and hashes what it writes, so an archive's checksum needs no second
// read. Each stream is used by one thread.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vt::backup {

class Sink {
 public:
  virtual ~Sink() = default;
  // Takes all of `bytes` or fails.
  virtual base::Status Write(std::string_view bytes) = 0;
};

class Source {
 public:
  virtual ~Source() = default;
  // Up to `n` bytes into `buf`; 0 at the end of the stream.
  virtual base::Result<size_t> Read(char* buf, size_t n) = 0;
};

// A new file written through a buffer, with the SHA-256 of its bytes.
class FileSink final : public Sink {
 public:
  // Creates `path` (which must not exist) with `mode`.
  static base::Result<std::unique_ptr<FileSink>> Create(const std::string& path, int mode);
  ~FileSink() override;
  base::Status Write(std::string_view bytes) override;
  // Writes out the buffer, syncs and closes the file. Gives the file's size.
  base::Result<int64_t> Close();
  // 64 lower-case hexadecimal digits of the SHA-256 of every byte written; after Close.
  std::string Sha256Hex() const;

 private:
  struct State;
  explicit FileSink(std::unique_ptr<State> s);
  base::Status Drain();
  std::unique_ptr<State> s_;
};

class FileSource final : public Source {
 public:
  static base::Result<std::unique_ptr<FileSource>> Open(const std::string& path);
  ~FileSource() override;
  base::Result<size_t> Read(char* buf, size_t n) override;

 private:
  FileSource(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
};

// SHA-256 of the file at `path`, read as a stream: 64 lower-case hexadecimal digits.
base::Result<std::string> ComputeChecksum(const std::string& path);

}  // namespace vt::backup
