// JSON request bodies: the parser every handler reads its body with, and the writer that sends
// the values back. A parsed document is written and read again, and must come out the same value.
#include "base/json.h"

#include <nlohmann/json.hpp>

#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = vt::fuzz::Text(data, size);
  auto doc = vt::base::ParseJSON(text);
  if (!doc) return 0;
  auto written = vt::base::WriteJSON(*doc);
  if (!written) return 0;
  auto again = vt::base::ParseJSON(*written);
  if (!again) vt::fuzz::Fail("written JSON does not parse", *written);
  // Equal as values: numbers compare by value, so -0.0 read back as the integer 0 is the same.
  if (*again != *doc) vt::fuzz::Fail("written JSON reads back otherwise", *written);
  (void)vt::base::WriteJSONIndent(*doc, "  ");
  (void)vt::base::Base64Decode(text);
  return 0;
}
