// Small file operations of the Maildir store: a whole file written at once (optionally synced
// before it is closed) and a file's leading bytes. Stateless; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace vt::maildir::internal {

// Creates or truncates `path` (mode 0640, no symbolic link followed) and writes `data`; with
// `sync` the data reaches the disk before the file is closed. On any failure the file is removed
// and the error reads "<create_step>: ...", "write message: ..." or "close temp file: ...".
base::Status WriteNewFile(const std::string& path, std::string_view data, bool sync,
                          std::string_view create_step);
// At most `limit` leading bytes of the open file `fd` (named `path` in errors), read into `buf`,
// which is grown to `limit` bytes when smaller and never shrunk, so that a buffer reused from
// message to message is allocated and zero-filled once. The view points into `buf`.
base::Result<std::string_view> ReadPrefix(int fd, const std::string& path, size_t limit,
                                          std::string& buf);

}  // namespace vt::maildir::internal
