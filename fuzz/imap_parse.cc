// IMAP command lines and their arguments, one per input line: the command split, LOGIN/APPEND
// tokens, mailbox names, APPEND's literal size, sequence sets (merged ranges within the message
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
    // Ranges ascending, disjoint and not adjacent, within 1..count: each message at most once.
    int64_t last = 0;
    for (const SeqRange& r : ParseSequence(line, count)) {
      if (r.lo < 1 || r.hi > count || r.lo > r.hi) vt::fuzz::Fail("range outside 1..count", line);
      if (last > 0 && r.lo <= last + 1) vt::fuzz::Fail("ranges not merged", line);
      last = r.hi;
    }
  }
  return 0;
}
