// The settings as the node reads them: the input, cut at its first NUL, is the environment file
// and then lines KEY=value standing for the process environment. The settings are loaded from
// both (each key from the environment, then the file, then its default, a value that does not
// read falling through), and whenever they can be written back, the file that the settings
// writer makes must load, with no environment, to the same settings: what a restart after a
// settings change reads is what was saved. The admin password is never written, so it is left
// out of the comparison. Nothing is validated here: validation creates the directories.
#include <fstream>

#include "config/config.h"
#include "support.h"
#include "testing/temp_dir.h"

namespace {

using namespace vt;

struct Files {
  testing::TempDir dir;
  const std::string in = dir.Join("in.env");
  const std::string out = dir.Join("out.env");
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Files* files = new Files();
  const std::string_view input = fuzz::Text(data, size);
  const size_t nul = input.find('\0');
  std::ofstream(files->in, std::ios::binary | std::ios::trunc) << input.substr(0, nul);
  const config::EnvFile env =
      config::ParseEnvFile(nul == std::string_view::npos ? "" : input.substr(nul + 1));
  const std::string file_key = std::string(config::kKeyPrefix) + "CONFIG_FILE";
  auto loaded = config::Load([&](std::string_view name) {
    if (name == file_key) return files->in;
    return env.Get(name);
  });
  if (!loaded) fuzz::Fail("a readable file does not load", loaded.error().message());
  config::Config c = std::move(*loaded);
  if (!c.CheckWritable()) return 0;
  c.config_file = files->out;
  if (auto saved = c.SaveToFile(); !saved) {
    fuzz::Fail("writable settings do not save", saved.error().message());
  }
  auto again = config::Load(
      [&](std::string_view name) { return name == file_key ? files->out : std::string(); });
  if (!again) fuzz::Fail("the saved file does not load", again.error().message());
  again->admin_password = c.admin_password;
  again->password_auto_generated = c.password_auto_generated;
  again->config_file_loaded = c.config_file_loaded;
  if (!(*again == c)) {
    std::ifstream saved(files->out);
    fuzz::Fail("saved settings load otherwise",
               std::string(std::istreambuf_iterator<char>(saved), {}));
  }
  return 0;
}
