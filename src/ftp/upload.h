// The file behind one FTP upload. A new upload is written to a temporary file beside its target
// (base::TempFile) that takes the target's name only when Finish has synced it, and the
// directory is synced before Finish returns, so the name holds the earlier file or the whole
// new one, also after a power cut. A resumed upload continues the existing file in place from
// its offset and is synced by Finish. Used by one session's thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/beneath.h"
#include "base/files.h"
#include "base/result.h"

namespace vt::ftp {

// The kind of temporary name (base::TemporaryName) a new upload is written under until its
// transfer ends; the start-up sweep looks for it.
inline constexpr std::string_view kUploadTag = "upload";

class UploadFile {
 public:
  // The upload of `name` in the open directory `dir` (which must outlive it); `shown` names the
  // file in errors. With `offset` 0 a new file, replacing a regular file there (whose mode it
  // keeps) but never a directory or a link (FailedPrecondition). Above 0 the existing regular
  // file, cut back to `offset`: InvalidArgument when it is missing or shorter.
  static base::Result<UploadFile> Open(int dir, const std::string& name, std::string shown,
                                       int64_t offset);

  base::Status Write(std::string_view data);
  // Syncs the file and, for a new one, gives it its name and syncs the directory.
  base::Status Finish();
  // Leaves nothing of the upload: the temporary goes, a resumed file is cut back to its offset.
  void Abandon();

 private:
  UploadFile(std::optional<base::TempFile> tmp, base::Fd resumed, std::string name,
             std::string shown, int64_t offset)
      : tmp_(std::move(tmp)),
        resumed_(std::move(resumed)),
        name_(std::move(name)),
        shown_(std::move(shown)),
        offset_(offset) {}

  std::optional<base::TempFile> tmp_;  // a new upload
  base::Fd resumed_;                   // or a resumed one
  std::string name_;
  std::string shown_;
  int64_t offset_ = 0;
};

}  // namespace vt::ftp
