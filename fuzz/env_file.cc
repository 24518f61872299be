// The environment file the node reads its settings from. Every key/value the parser gives must
// read back to itself once written as the settings writer writes it: a value with blanks at an
// end inside double quotes (values that begin or end with a quote are refused by that writer).
#include "base/strings.h"
#include "config/config.h"
#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto file = vt::config::ParseEnvFile(vt::fuzz::Text(data, size));
  for (const auto& [key, value] : file.entries) {
    if (file.Get(key) != value) vt::fuzz::Fail("Get differs from the entry", key);
    if (!value.empty() && (value.front() == '"' || value.front() == '\'' || value.back() == '"' ||
                           value.back() == '\'')) {
      continue;
    }
    const bool blanks = vt::base::TrimSpace(value).size() != value.size();
    auto line = vt::config::FormatEnvLine(key, blanks ? "\"" + value + "\"" : value);
    if (!line) continue;
    const auto again = vt::config::ParseEnvFile(*line + "\n");
    if (again.Get(key) != value) vt::fuzz::Fail("written line reads back otherwise", *line);
  }
  return 0;
}
