// The backup archive: a gzip-compressed tar stream (libarchive) written into a Sink and read
// from a Source. Entries carry permission bits, sizes and modification times but no owner ids
// or names. The writer and a read pass are used by one thread each.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "backup/stream.h"
#include "base/result.h"

struct archive;

namespace vt::backup {

class ArchiveWriter {
 public:
  // Starts a tar stream through a gzip layer at the default level into `out`.
  static base::Result<std::unique_ptr<ArchiveWriter>> Open(Sink& out);
  ~ArchiveWriter();

  // A regular-file entry `name` with the file's permission bits, size, time and content.
  base::Status AddFile(const std::string& path, const std::string& name);
  // The tree of `dir` in lexical order, the directory itself first, as `prefix` + "/" + the
  // relative path (directories end in "/"). Links are not followed; only directories and
  // regular files are stored.
  base::Status AddTree(const std::string& dir, const std::string& prefix);
  // A regular-file entry holding `content`, with `mode` and the epoch as its time.
  base::Status AddText(const std::string& name, std::string_view content, int mode);
  // Ends the tar stream and the gzip stream.
  base::Status Close();

 private:
  explicit ArchiveWriter(Sink& out);
  base::Error Fail(std::string_view step);
  Sink& out_;
  struct archive* a_ = nullptr;
  base::Status sink_status_;
  friend struct ArchiveCallbacks;
};

// One entry as a read pass sees it.
struct ArchiveEntry {
  std::string name;
  int64_t size = 0;
  bool regular = false;
  bool directory = false;
};

// Reads the content of the current entry.
class EntryReader {
 public:
  virtual ~EntryReader() = default;
  // Up to `n` bytes of the entry; 0 at its end.
  virtual base::Result<size_t> Read(char* buf, size_t n) = 0;
};

// Reads a gzip-compressed tar stream from `in` through its end (every gzip trailer checked),
// calling `on_entry` once per entry (it may read the content; what it leaves is skipped, still
// decompressed). Errors: "not a valid gzip file: ..." when the stream is no gzip stream,
// "archive damaged: ..." when its compressed data or a trailer does not check out,
// "corrupt archive: ..." for a failure after that, and the callback's errors unchanged.
base::Status ReadArchive(
    Source& in, const std::function<base::Status(const ArchiveEntry&, EntryReader&)>& on_entry);

}  // namespace vt::backup
