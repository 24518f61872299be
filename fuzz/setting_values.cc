// The values of a settings update: the input is a JSON document, and the document itself and
// each member or item of it go through every parser of setting values. Properties: every text a
// parser accepts is written to the environment file and reads back unchanged; accepted numbers
// keep within their bounds; the lists of origins come out canonical (parsing them again gives
// them back) and the coordinator URL is stable in the same way.
#include <cmath>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/json.h"
#include "config/config.h"
#include "config/setting_parsers.h"
#include "support.h"

namespace {

using namespace vt;

void CheckWritable(const base::Result<std::string>& text, std::string_view what) {
  if (!text) return;
  const std::string key = std::string(config::kKeyPrefix) + "SITE_NAME";
  auto line = config::FormatEnvLine(key, *text);
  if (!line) fuzz::Fail("an accepted text cannot be written", what);
  if (config::ParseEnvFile(*line + "\n").Get(key) != *text) {
    fuzz::Fail("an accepted text reads back otherwise", *line);
  }
}

void CheckValue(const base::Json& v) {
  if (auto f = config::ParseFloatSetting("cpu", v); f && !std::isfinite(*f)) {
    fuzz::Fail("a number that is not finite", "");
  }
  if (auto n = config::ParseRetentionSetting("count", v, 1000); n && (*n < 0 || *n > 1000)) {
    fuzz::Fail("a whole number out of its bounds", std::to_string(*n));
  }
  (void)config::ParseBoolSetting("flag", v);
  CheckWritable(config::ParsePrintableSetting("site_name", v, 64, false), "printable");
  CheckWritable(config::ParseSecretSetting("token", v, 256), "secret");
  CheckWritable(config::ParseTextSetting("text", v), "text");
  CheckWritable(config::ParseDirectorySetting("dir", v), "directory");
  CheckWritable(config::ParseMTLSModeSetting(v), "mtls mode");
  CheckWritable(config::ParsePassphraseSetting(v), "passphrase");
  CheckWritable(config::NormalizeMeshAddressFamilySetting(v), "address family");
  auto origins = config::NormalizeCORSOrigins(v);
  CheckWritable(origins, "origins");
  if (origins) {
    auto again = config::NormalizeCORSOrigins(base::Json(*origins));
    if (!again || *again != *origins)
      fuzz::Fail("canonical origins change when read again", *origins);
  }
  auto url = config::NormalizeMeshCoordinatorURL(v);
  CheckWritable(url, "url");
  if (url) {
    auto again = config::NormalizeMeshCoordinatorURL(base::Json(*url));
    if (!again || *again != *url) fuzz::Fail("a coordinator URL changes when read again", *url);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto doc = base::ParseJSON(fuzz::Text(data, size));
  if (!doc) return 0;
  CheckValue(*doc);
  if (doc->is_structured()) {
    for (const auto& item : *doc) CheckValue(item);
  }
  return 0;
}
