// The environment file the node reads its settings from. Every key/value the parser gives that
// the line writer accepts must read back to itself.
#include "config/config.h"
#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto file = vt::config::ParseEnvFile(vt::fuzz::Text(data, size));
  for (const auto& [key, value] : file.entries) {
    if (file.Get(key) != value) vt::fuzz::Fail("Get differs from the entry", key);
    auto line = vt::config::FormatEnvLine(key, value);
    if (!line) continue;
    const auto again = vt::config::ParseEnvFile(*line + "\n");
    if (again.Get(key) != value) vt::fuzz::Fail("written line reads back otherwise", *line);
  }
  return 0;
}
