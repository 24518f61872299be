// Stack files (YAML) as operators upload them: parsed, validated and written back. What the
// writer gives for a valid file must parse again to the same file.
#include "stack/stack_file.h"

#include "stack/yaml_tree.h"
#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text = vt::fuzz::Text(data, size);
  (void)vt::stack::yaml::ReadTree(text, 1000, 32);
  auto file = vt::stack::Parse(text);
  if (!file) return 0;
  (void)vt::stack::ValidationProblems(*file);
  // The writer refuses what it cannot write so that it reads back (text that is no UTF-8); a
  // file it writes must parse again, and a valid one to the same file.
  auto written = vt::stack::WriteStackFile(*file);
  if (!written) return 0;
  if (!vt::stack::Validate(*file)) return 0;
  auto again = vt::stack::Parse(*written);
  if (!again)
    vt::fuzz::Fail("written stack file does not parse", *written + "\n" + again.error().message());
  auto rewritten = vt::stack::WriteStackFile(*again);
  if (!rewritten) {
    vt::fuzz::Fail("a stack file read back cannot be written",
                   *written + "\n" + rewritten.error().message());
  }
  if (*rewritten != *written) {
    vt::fuzz::Fail("stack file does not read back",
                   *written + "\n-- reads back as --\n" + *rewritten);
  }
  return 0;
}
