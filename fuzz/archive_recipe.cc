/*
 * Turns a text recipe into an archive held in memory: well-formed lines become entries, written
 * through libarchive as a zip or, for any other format name, a gzip-compressed tar, whose bytes a
 * callback gathers in the returned string.
 */
#include "archive_recipe.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>

#include "support.h"

namespace vt::fuzz {

std::string BuildArchive(std::string_view lines, std::string_view format) {
  std::string out;
  struct archive* a = archive_write_new();
  if (format == "zip") {
    archive_write_set_format_zip(a);
  } else {
    archive_write_set_format_pax_restricted(a);
    archive_write_add_filter_gzip(a);
  }
  archive_write_set_bytes_in_last_block(a, 1);
  auto write = [](struct archive*, void* ctx, const void* buf, size_t n) -> la_ssize_t {
    static_cast<std::string*>(ctx)->append(static_cast<const char*>(buf), n);
    return static_cast<la_ssize_t>(n);
  };
  archive_write_open(a, &out, nullptr, write, nullptr);
  for (const std::string_view line : SplitParts(lines, '\n')) {
    if (line.size() < 2 || line[1] != ' ') continue;
    std::string_view rest = line.substr(2);
    const size_t tab = rest.find('\t');
    // For the letter f, a space, a.txt, a tab and hello, the name is a.txt and the value the 5
    // bytes of hello. Without a tab the rest is all name and the value is empty.
    const std::string name(rest.substr(0, tab));
    const std::string value(tab == std::string_view::npos ? std::string_view()
                                                          : rest.substr(tab + 1));
    struct archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, name.c_str());
    archive_entry_set_mtime(e, 1767225600, 0);
    switch (line[0]) {
      case 'f':
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_perm(e, 0644);
        archive_entry_set_size(e, static_cast<la_int64_t>(value.size()));
        break;
      case 'd':
        archive_entry_set_filetype(e, AE_IFDIR);
        archive_entry_set_perm(e, 0755);
        break;
      case 'l':
        archive_entry_set_filetype(e, AE_IFLNK);
        archive_entry_set_perm(e, 0777);
        archive_entry_set_symlink(e, value.c_str());
        break;
      case 'h':
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_perm(e, 0644);
        archive_entry_set_hardlink(e, value.c_str());
        break;
      default:
        // The continue skips the free at the loop's end, so the entry is freed here.
        archive_entry_free(e);
        continue;
    }
    // Only an accepted f entry has data; links carry their value in the header.
    if (archive_write_header(a, e) == ARCHIVE_OK && line[0] == 'f') {
      archive_write_data(a, value.data(), value.size());
    }
    archive_entry_free(e);
  }
  // Closing writes the remaining bytes through the callback, so out is complete only after it.
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

}  // namespace vt::fuzz
