// Archive extraction in the file manager. The input's first line picks the form: "zip" or
// "tar.gz" builds the archive from the remaining lines (see archive_recipe.h), "zip bytes" takes
// the rest of the input as a zip archive's bytes, anything else as a tar.gz archive's bytes. The
// archive is unpacked into "out" of a site that holds "keep.txt", with "out/existing.txt" already
// there; beside the site lies "outside". Whatever the archive holds, nothing may appear outside
// "out" nor change there, "out" may hold only plain files and directories, an existing file stays
// one plain file (its content replaced only by an archive that was accepted), and a refused archive
// leaves "out" as it was.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "archive_recipe.h"
#include "files/archive.h"
#include "files/tree.h"
#include "support.h"
#include "testing/temp_dir.h"

namespace {

using namespace vt;
namespace fs = std::filesystem;

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Every path below `dir`, relative to it, with its kind; links are not followed.
std::vector<std::string> Listing(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const auto st = it->symlink_status(ec);
    const char kind = fs::is_symlink(st)        ? 'l'
                      : fs::is_directory(st)    ? 'd'
                      : fs::is_regular_file(st) ? 'f'
                                                : '?';
    out.push_back(std::string(1, kind) + " " + fs::relative(it->path(), dir, ec).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static testing::TempDir* dir = new testing::TempDir();
  const std::string_view text = fuzz::Text(data, size);
  const size_t lf = text.find('\n');
  const std::string_view kind = text.substr(0, lf);
  const std::string_view rest =
      lf == std::string_view::npos ? std::string_view() : text.substr(lf + 1);
  const std::string format = kind == "zip" || kind == "zip bytes" ? "zip" : "tar.gz";
  const std::string archive =
      (kind == "zip" || kind == "tar.gz") ? fuzz::BuildArchive(rest, format) : std::string(rest);

  const std::string site = dir->Join("site"), outside = dir->Join("outside");
  std::error_code ec;
  fs::remove_all(site, ec);
  fs::remove_all(outside, ec);
  fs::create_directories(site + "/out");
  fs::create_directories(outside);
  std::ofstream(site + "/keep.txt") << "keep";
  std::ofstream(site + "/out/existing.txt") << "existing";
  const std::string upload = "upload." + format;
  std::ofstream(site + "/" + upload, std::ios::binary) << archive;

  auto tree = files::Tree::Open(site, false);
  if (!tree) fuzz::Fail("open tree", tree.error().message());
  files::ExtractLimits limits{.max_files = 64, .max_bytes = 1 << 20};
  auto check = [](std::string_view rel, bool) -> std::optional<files::Refusal> {
    if (rel.ends_with(".forbidden")) return files::Refusal{403, "FORBIDDEN", "name not allowed"};
    return std::nullopt;
  };
  const auto outcome = files::ExtractArchive(*tree, format, upload, "out", limits, check);

  if (!Listing(outside).empty())
    fuzz::Fail("extraction wrote outside the site", Listing(outside)[0]);
  const std::vector<std::string> top = {"d out", "f keep.txt", "f " + upload};
  std::vector<std::string> site_top;
  for (const auto& e : fs::directory_iterator(site)) {
    const auto st = e.symlink_status();
    site_top.push_back(std::string(fs::is_directory(st)      ? "d "
                                   : fs::is_regular_file(st) ? "f "
                                                             : "? ") +
                       e.path().filename().string());
  }
  std::sort(site_top.begin(), site_top.end());
  if (site_top != top)
    fuzz::Fail("extraction changed the site outside out", site_top.empty() ? "" : site_top[0]);
  if (Slurp(site + "/keep.txt") != "keep") fuzz::Fail("keep.txt changed", "");
  if (Slurp(site + "/" + upload) != archive) fuzz::Fail("the archive changed", "");
  // An archive may replace an existing file; a refused one leaves it as it was. Either way it
  // stays one plain file, with no link left behind by the rollback copy.
  const bool refused = outcome.error || outcome.refusal;
  struct stat st {};
  if (::lstat((site + "/out/existing.txt").c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_nlink != 1 || (refused && Slurp(site + "/out/existing.txt") != "existing")) {
    fuzz::Fail("an existing file in out changed", "");
  }
  const auto listing = Listing(site + "/out");
  for (const auto& e : listing) {
    if (e[0] != 'f' && e[0] != 'd')
      fuzz::Fail("extraction left something else than files and directories", e);
  }
  if (refused && listing != std::vector<std::string>{"f existing.txt"}) {
    fuzz::Fail("a refused archive left files behind", listing.size() > 1 ? listing[1] : listing[0]);
  }
  return 0;
}
