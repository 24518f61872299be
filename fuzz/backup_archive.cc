// The archives inside backups (gzip-compressed tar), read entry by entry as a restore reads
// them. The input's first line "tar.gz" builds the archive from the remaining lines (see
// archive_recipe.h); anything else takes the rest of the input as the archive's bytes.
#include "archive_recipe.h"
#include "backup/archive.h"
#include "backup/paths.h"
#include "backup_streams.h"
#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vt;
  const std::string_view text = fuzz::Text(data, size);
  const size_t lf = text.find('\n');
  const std::string_view rest =
      lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
  const std::string archive =
      text.substr(0, lf) == "tar.gz" ? fuzz::BuildArchive(rest, "tar.gz") : std::string(rest);
  fuzz::MemorySource src(archive);
  int entries = 0;
  (void)backup::ReadArchive(
      src, [&](const backup::ArchiveEntry& e, backup::EntryReader& content) -> base::Status {
        // What a restore does with each entry: the name is joined below the target, or refused.
        if (auto joined = backup::SafeJoinInside("/restore/target", e.name)) {
          if (joined->rfind("/restore/target/", 0) != 0 && *joined != "/restore/target") {
            fuzz::Fail("an entry name leaves the restore directory", e.name);
          }
        }
        if (++entries % 2 == 0) return base::Ok();  // every other entry is skipped unread
        char buf[4096];
        int64_t total = 0;
        for (;;) {
          auto n = content.Read(buf, sizeof buf);
          if (!n) return n.error();
          if (*n == 0) break;
          total += *n;
        }
        if (e.regular && total != e.size) fuzz::Fail("entry content differs from its size", e.name);
        return base::Ok();
      });
  return 0;
}
