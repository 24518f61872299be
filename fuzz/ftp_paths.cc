// FTP command arguments: the paths a client names (under a session root that holds a
// directory, a file and symbolic links, one of them pointing out of the root), REST offsets
// and PORT addresses. The input is cut at "\n" into a working directory and paths. A path that
// maps inside must lie in the root, and the client's view of it must be a clean rooted path.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "ftp/paths.h"
#include "support.h"
#include "testing/temp_dir.h"

namespace {

using namespace vt;

struct Root {
  Root() {
    namespace fs = std::filesystem;
    fs::create_directories(dir.Join("outside"));
    fs::create_directories(dir.Join("root/site/sub"));
    std::ofstream(dir.Join("root/site/index.html")) << "x";
    fs::create_symlink("../../outside", dir.Join("root/site/escape"));
    fs::create_symlink("sub", dir.Join("root/site/inner"));
    fs::create_symlink("/", dir.Join("root/top"));
    fs::create_symlink("../../outside/new", dir.Join("root/site/dangling"));
    root = fs::canonical(dir.Join("root")).string();
  }
  testing::TempDir dir;
  std::string root;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Root* r = new Root();
  const auto parts = fuzz::SplitParts(fuzz::Text(data, size), '\n');
  const std::string cwd = ftp::CleanRooted(std::string("/") + std::string(parts[0]));
  if (cwd.empty() || cwd[0] != '/') fuzz::Fail("CleanRooted is not rooted", parts[0]);
  if (ftp::CleanRooted(cwd) != cwd) fuzz::Fail("CleanRooted is not stable", cwd);
  for (size_t i = 1; i < parts.size(); ++i) {
    const std::string_view arg = parts[i];
    const ftp::Mapped m = ftp::ResolveChrootPath(cwd, arg, r->root);
    if (m.path != r->root && m.path.rfind(r->root + "/", 0) != 0) {
      fuzz::Fail("a client path maps outside the root", m.path);
    }
    const std::string shown = ftp::ToChrootPath(m.path, r->root);
    if (shown.empty() || shown[0] != '/') fuzz::Fail("ToChrootPath is not rooted", shown);
    (void)ftp::QuotePath(shown);
    (void)ftp::ParseRestOffset(arg);
    if (auto port = ftp::ParsePortArg(arg)) {
      if (port->port < 0 || port->port > 65535) fuzz::Fail("PORT port out of range", arg);
    }
  }
  return 0;
}
