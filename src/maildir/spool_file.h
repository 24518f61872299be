// SpoolFile: a file written as its bytes arrive, so that no more of it than one write is ever
// held in memory, with every write charged to a budget before the file keeps it (a mailbox's
// quota for an IMAP APPEND, the bytes in transit for an SMTP message). Unless kept, the file is
// removed and its charge given back when the object goes. Used by one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vt::maildir {

class SpoolFile {
 public:
  // Takes `delta` bytes of the budget, or (failing) none and gives back in the same step the
  // `held` bytes the file took before, so that a budget is never left full of a message that has
  // failed while others are refused; a negative delta gives bytes back and never fails.
  using Charge = std::function<base::Status(int64_t delta, int64_t held)>;

  // Creates `path` (0640, it must not exist): "create temp file: open <path>: <cause>".
  static base::Result<std::unique_ptr<SpoolFile>> Create(std::string path, Charge charge);
  ~SpoolFile();
  SpoolFile(const SpoolFile&) = delete;
  SpoolFile& operator=(const SpoolFile&) = delete;

  // Charges and appends `bytes`. A refused charge is returned as it is; a failed write as
  // "write message: <cause>". Any failure removes the file and gives its charge back at once
  // (later writes fail).
  base::Status Write(std::string_view bytes);
  // Syncs and closes the file: "write message: ..." or "close temp file: ...".
  base::Status SyncAndClose();
  // The file is someone else's from now on (renamed away): it is not removed and its charge
  // stays taken.
  void Keep() { kept_ = true; }
  // Removes the file and gives its charge back (as the destructor does).
  void Drop();

  // The bytes written, read back through a read-only mapping of the file (its pages are the
  // kernel's file cache, not the process's memory), valid while the object lives and the file
  // is not written again.
  base::Result<std::string_view> Map();

  const std::string& path() const { return path_; }
  int64_t size() const { return written_; }
  bool failed() const { return failed_; }

 private:
  SpoolFile(std::string path, int fd, Charge charge)
      : path_(std::move(path)), fd_(fd), charge_(std::move(charge)) {}
  void Unmap();

  const std::string path_;
  int fd_;
  const Charge charge_;
  int64_t written_ = 0;
  bool failed_ = false;
  bool kept_ = false;
  void* map_ = nullptr;
  size_t map_bytes_ = 0;
};

}  // namespace vt::maildir
