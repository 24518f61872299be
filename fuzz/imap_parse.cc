// IMAP command lines and their arguments, one per input line: the command split, LOGIN/APPEND
// tokens, mailbox names, APPEND's literal size, sequence sets (checked against the message
// count the line's length gives) and SASL's base64.
#include "imap/parse.h"
#include "support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vt::imap;
  for (const std::string_view line : vt::fuzz::SplitParts(vt::fuzz::Text(data, size), '\n')) {
    if (auto cmd = SplitCommandLine(line)) {
      for (const auto& token : ParseIMAPArgs(cmd->args)) (void)Unquote(token);
      (void)CanonicalMailbox(ParseQuoted(cmd->args));
      if (auto append = ParseAppendArgs(cmd->args)) {
        if (append->size < 0) vt::fuzz::Fail("negative APPEND size", cmd->args);
      }
      (void)ExtractSearchArg(cmd->args);
      (void)Base64Decode(cmd->args);
    }
    const int64_t count = static_cast<int64_t>(line.size()) * 37;
    (void)ParseSeqNum(line, count);
    const auto set = ParseSequence(line, count);
    for (const int64_t n : set) {
      if (n < 1 || n > count) vt::fuzz::Fail("sequence number outside 1..count", line);
    }
  }
  return 0;
}
