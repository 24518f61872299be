/*
 * Checks the IMAP parsing functions and the Maildir flag helpers, mostly with tables of inputs and
 * expected results. Each loop names its row with SCOPED_TRACE, so a failure shows the input that
 * caused it. The cases lean towards edges: malformed text, numbers that overflow, ranges outside
 * the folder and sets that fill a whole command line. The tests share no state and can run in any
 * order.
 */
#include "imap/parse.h"

#include <gtest/gtest.h>

#include "imap/flags.h"
#include "testing/assert_ok.h"

namespace vt::imap {
namespace {

TEST(ParseTest, CommandLines) {
  struct Case {
    std::string line;
    bool ok;
    std::string tag, command, args;
  };
  // The row with two blanks pins down that the line is cut at single blanks: the command comes out
  // empty and NOOP lands in the arguments.
  const std::vector<Case> cases = {
      {"a1", false, "", "", ""},
      {"a1 capability", true, "a1", "CAPABILITY", ""},
      {"a1 UID FETCH 1 FLAGS", true, "a1", "UID", "FETCH 1 FLAGS"},
      {"a1  NOOP", true, "a1", "", "NOOP"},
      {"t login \"a b\" c", true, "t", "LOGIN", "\"a b\" c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto got = SplitCommandLine(c.line);
    ASSERT_EQ(got.has_value(), c.ok);
    // A refused line has no value, so the field checks below must not dereference it.
    if (!got) continue;
    EXPECT_EQ(got->tag, c.tag);
    EXPECT_EQ(got->command, c.command);
    EXPECT_EQ(got->args, c.args);
  }
}

TEST(ParseTest, ArgumentsAndMailboxes) {
  EXPECT_EQ(ParseIMAPArgs("\"alice@example.com\"  \"pass word\""),
            (std::vector<std::string>{"\"alice@example.com\"", "\"pass word\""}));
  EXPECT_EQ(ParseIMAPArgs("a b c"), (std::vector<std::string>{"a", "b", "c"}));
  // The quotes need not balance: two go from the front and one from the back.
  EXPECT_EQ(Unquote("\"\"x\""), "x");

  struct Case {
    std::string in, out;
  };
  // "{5}" with nothing after it gives an empty name, and a lone quote comes back unchanged because
  // it cannot form a pair.
  for (const auto& c : std::vector<Case>{{" \"Sent Items\" ", "Sent Items"},
                                         {"INBOX", "INBOX"},
                                         {"\"\"", ""},
                                         {"{5}", ""},
                                         {"{5}\r\nDrafts", "Drafts"},
                                         {"\"", "\""}}) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ParseQuoted(c.in), c.out);
  }
  EXPECT_EQ(CanonicalMailbox("inBox"), "INBOX");
  // The whole name has to match, not just its beginning.
  EXPECT_EQ(CanonicalMailbox("Inboxes"), "Inboxes");
}

TEST(ParseTest, AppendArguments) {
  struct Case {
    std::string in;
    std::string error;  // empty: parses
    std::string mailbox;
    int64_t size;
  };
  // The size 26214401 is one more than kMaxAppendBytes and still parses: the parser does not apply
  // that limit, so its caller has to. In "Drafts }12{" both braces are present but in the wrong
  // order, which counts as a missing length. The twenty-digit length passes the digit check and
  // fails on overflow.
  const std::vector<Case> cases = {
      {"\"Drafts\" (\\Seen) {12}", "", "Drafts", 12},
      {"inbox {0}", "", "INBOX", 0},
      {"Drafts (\\Seen) \"16-Dec-2026 01:02:03 +0000\" {26214401}", "", "Drafts", 26214401},
      {"Drafts", "missing literal length", "", 0},
      {"Drafts }12{", "missing literal length", "", 0},
      {"Drafts {10+}", "invalid literal length", "", 0},
      {"Drafts {-1}", "invalid literal length", "", 0},
      {"Drafts {99999999999999999999}", "invalid literal length", "", 0},
      {"{12}", "missing mailbox", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = ParseAppendArgs(c.in);
    if (!c.error.empty()) {
      // ASSERT rather than EXPECT, since reading the error of a successful result would make no
      // sense.
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.error);
      continue;
    }
    ASSERT_OK(got);
    EXPECT_EQ(got->mailbox, c.mailbox);
    EXPECT_EQ(got->size, c.size);
  }
}

TEST(ParseTest, SequenceSets) {
  struct Case {
    std::string set;
    int64_t count;
    std::vector<SeqRange> want;
  };
  // In "1:*" with 20000 messages the span cap stops the range at 1 + 10000. In "4:6,1:2,5:9,3"
  // sorting gives 1:2, 3, 4:6, 5:9, which touch or overlap and so merge into 1:9. The last row has
  // bounds whose plain difference would overflow int64_t; they are clamped first, then the span
  // cap leaves the range below 1 and it is dropped.
  const std::vector<Case> cases = {
      {"1:*", 20000, {{1, 10001}}},
      {"5:3", 10, {{3, 5}}},
      {"*:1", 4, {{1, 4}}},
      {"0:2", 5, {{1, 2}}},
      {"x", 5, {}},
      {"0", 5, {}},
      {"", 5, {}},
      {",,", 5, {}},
      // Repeated, overlapping and adjacent parts become each number once, in ascending order.
      {"2,2", 5, {{2, 2}}},
      {" 3 , 1:2 ", 5, {{1, 3}}},
      {"5,1,3", 5, {{1, 1}, {3, 3}, {5, 5}}},
      {"4:6,1:2,5:9,3", 20, {{1, 9}}},
      {"1:3,7:8,2:4", 10, {{1, 4}, {7, 8}}},
      {"*", 0, {}},
      {"*", 7, {{7, 7}}},
      {"9", 5, {}},
      {"4:9", 5, {{4, 5}}},
      {"-3:2", 5, {{1, 2}}},
      // A range whose low end is far below 1 is capped before it reaches any message.
      {"-20000:5", 5, {}},
      {"1:99999999999", 3, {{1, 3}}},
      {"-9223372036854775807:9223372036854775807", 3, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.set);
    EXPECT_EQ(ParseSequence(c.set, c.count), c.want);
  }
  // The largest set a command line can hold names each message of the folder once.
  std::string huge = "1:*";
  while (huge.size() + 4 < kMaxLineBytes) huge += ",1:*";
  // The loop stops at 8191 characters, which is 2048 copies of "1:*", all merging into a single
  // range.
  EXPECT_EQ(ParseSequence(huge, 3000), (std::vector<SeqRange>{{1, 3000}}));
  std::string singles;
  // The step scatters numbers from 0 to 3000 in no sorted order; 0 addresses no message and is
  // dropped. The trailing comma adds no part.
  for (int i = 0; singles.size() + 8 < kMaxLineBytes; i = (i * 7 + 3) % 3001) {
    singles += std::to_string(i) + ",";
  }
  int64_t total = 0;
  for (const SeqRange& r : ParseSequence(singles, 3000)) total += r.hi - r.lo + 1;
  // Not every message need be named, so only the upper bound is checked: the merged ranges never
  // hold more numbers than the folder.
  EXPECT_LE(total, 3000);
  EXPECT_EQ(ParseSeqNum("+4", 9), 4);
  // ParseSeqNum leaves the range check to its caller, so a negative number comes back as it is.
  EXPECT_EQ(ParseSeqNum("-4", 9), -4);
  EXPECT_EQ(ParseSeqNum("*", 9), 9);
  EXPECT_EQ(ParseSeqNum("4x", 9), 0);
}

TEST(ParseTest, SearchArgumentsAndBase64) {
  EXPECT_EQ(ExtractSearchArg(" \"monthly report\" FROM x"), "MONTHLY REPORT");
  EXPECT_EQ(ExtractSearchArg("alice SUBJECT x"), "ALICE");
  EXPECT_EQ(ExtractSearchArg("\"open"), "\"OPEN");
  EXPECT_EQ(ExtractSearchArg("  "), "");

  // The explicit lengths are needed because the decoded text holds NUL bytes; built from the
  // literal alone, the string would end at the first one.
  EXPECT_EQ(Base64Decode(" AGFAYgBj ").value_or("?"), std::string("\0a@b\0c", 6));
  EXPECT_EQ(Base64Decode("AGFAYgBjZA").value_or("?"), std::string("\0a@b\0cd", 7));
  EXPECT_FALSE(Base64Decode("***").has_value());
}

TEST(FlagsTest, ReadingAndShowing) {
  EXPECT_EQ(GetMessageFlags("1718.abc.host:2,FS"), (FlagSet{"Flagged", "Seen"}));
  EXPECT_EQ(BuildFlagList(GetMessageFlags("1718.abc.host:2,FS"), nullptr), "\\Seen \\Flagged");
  EXPECT_TRUE(GetMessageFlags("x").empty());
  // The lower-case letter and the two non-ASCII bytes map to no flag and are skipped.
  EXPECT_EQ(GetMessageFlags("x:2,Sa\xc3\xa4"), (FlagSet{"Seen"}));
  EXPECT_EQ(GetMessageFlags("x:2,DFPRST"),
            (FlagSet{"Draft", "Flagged", "Passed", "Answered", "Seen", "Deleted"}));
  const FlagSet session{"Seen", "$Keyword"};
  // Flags from the file name and the session are joined and listed in a fixed order, Seen before
  // Deleted; "$Keyword" is left out.
  EXPECT_EQ(BuildFlagList(FlagSet{"Deleted"}, &session), "\\Seen \\Deleted");
  EXPECT_EQ(BuildFlagList(FlagSet{}, nullptr), "");
  EXPECT_EQ(BuildFlagList(GetMessageFlags("x:2,DFPRST"), nullptr),
            "\\Seen \\Answered \\Flagged \\Deleted \\Draft \\Passed");
}

TEST(FlagsTest, NamesForAFlagSet) {
  struct Case {
    std::string name;
    FlagSet flags;
    std::string want;
  };
  // A name that already has a ":2," suffix keeps it when the last flag goes, while a bare name
  // stays bare if there is no letter to write. Letters come out in alphabetical order, so Seen and
  // Answered give "RS", and the unknown "a" in "x:2,Sa" is lost in the rewrite.
  const std::vector<Case> cases = {
      {"x", {"Seen", "Flagged"}, "x:2,FS"},
      {"x:2,S", {}, "x:2,"},
      {"x", {}, "x"},
      {"x:2,Sa", {"Seen"}, "x:2,S"},
      {"x:2,S", {"Seen"}, "x:2,S"},
      {"x", {"$Keyword"}, "x"},
      {"m", {"Seen", "Answered"}, "m:2,RS"},
      {"m", {"Deleted", "Draft", "Passed"}, "m:2,DPT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ApplyMaildirFlags(c.name, c.flags), c.want);
  }
}

}  // namespace
}  // namespace vt::imap
