/*
 * Checks the webmail text functions against literal messages and their exact expected results. The
 * header cases pin down which sender is shown when From lines are malformed, folded or repeated,
 * and the others cover the snippet limit, the input checks and the byte layout of a composed
 * message. Table cases name themselves through SCOPED_TRACE, so a failure shows which input caused
 * it.
 */
#include "mailadmin/message.h"

#include <gtest/gtest.h>

namespace vt::mailadmin {
namespace {

TEST(MessageTest, HeadersStopAtTheFirstEmptyLine) {
  // An empty expected map means that reading stopped at the malformed first line, so the
  // well-formed From after it is not reported either. One text is split after "\x0b" because a hex
  // escape takes every hex digit that follows, and the F of "From" is one.
  struct Case {
    const char* name;
    std::string text;
    std::map<std::string, std::string> want;
  } cases[] = {
      {"CR LF",
       "From: a@x.test\r\nSubject:  Hi there \r\n\r\nNote: not a header\r\n",
       {{"From", "a@x.test"}, {"Subject", "Hi there"}}},
      {"LF",
       "From: a@x.test\nSubject: Hi\n\nNote: body\n",
       {{"From", "a@x.test"}, {"Subject", "Hi"}}},
      {"folded lines are unfolded, the first of a name is kept",
       "Subject: one\r\n\tcontinued: x\r\nSubject: two\r\nX-Empty:\r\n\r\n",
       {{"Subject", "one\tcontinued: x"}, {"X-Empty", ""}}},
      {"names keep their spelling; reading stops at a line without a name",
       "subject: lower\r\n: no name\r\nFrom: a@x.test\r\n\r\n",
       {{"subject", "lower"}}},
      // The shapes that once showed another sender than the one the submission check saw.
      {"a name with a vertical tab is no From",
       "From\x0b: alice@a.test\r\nFrom: mallory@a.test\r\n\r\n",
       {}},
      {"a name after a vertical tab is no From",
       "\x0b"
       "From: alice@a.test\r\nFrom: mallory@a.test\r\n\r\n",
       {}},
      {"a folded From shows its whole value",
       "From: \"alice@a.test\"\r\n <mallory@a.test>\r\n\r\n",
       {{"From", "\"alice@a.test\" <mallory@a.test>"}}},
      {"a second From does not replace the first",
       "From: mallory@a.test\r\nFrom: alice@a.test\r\n\r\n",
       {{"From", "mallory@a.test"}}},
      {"no body at all", "From: a@x.test", {{"From", "a@x.test"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseHeaders(c.text), c.want);
  }
}

TEST(MessageTest, BodyAndSnippet) {
  // The body holds an LF pair of its own, which shows that the CR LF blank line wins.
  EXPECT_EQ(StripHeaders("A: 1\r\n\r\nbody\n\nmore"), "body\n\nmore");
  EXPECT_EQ(StripHeaders("A: 1\n\nbody"), "body");
  EXPECT_EQ(StripHeaders("no blank line"), "no blank line");

  EXPECT_EQ(Snippet("A: 1\r\n\r\n  short text \r\n"), "short text");
  const std::string long_body(300, 'b');
  EXPECT_EQ(Snippet("A: 1\r\n\r\n" + long_body), std::string(240, 'b') + "...");
  // The limit is inclusive: exactly 240 bytes come back whole, without the dots.
  EXPECT_EQ(Snippet("A: 1\r\n\r\n" + std::string(240, 'c')), std::string(240, 'c'));
}

TEST(MessageTest, AddressesHeaderValuesAndMessageIDs) {
  struct Address {
    const char* text;
    bool valid;
  } addresses[] = {
      {"bob@example.test", true},   {"bob@localhost", false}, {"@example.test", false},
      {"bob@@example.test", false}, {"a@b@c.test", false},    {"bob", false},
  };
  for (const auto& a : addresses) {
    SCOPED_TRACE(a.text);
    EXPECT_EQ(IsValidEmailAddress(a.text), a.valid);
  }
  // The break disappears without a space in its place, and the space before the last LF is trimmed
  // because trimming comes after the removal.
  EXPECT_EQ(SanitizeHeader(" Hello\r\nBcc: evil@x.test \n"), "HelloBcc: evil@x.test");

  // The second id carries a flag suffix with ":" and ",", which must pass, while path separators,
  // an empty id and 256 characters must still be refused.
  struct ID {
    std::string id;
    bool valid;
  } ids[] = {
      {"1765728720123456789.0123456789abcdef.host", true},
      {"1765728720123456789.0123456789abcdef.host:2,S", true},
      {"../../etc/passwd", false},
      {"a/b", false},
      {"", false},
      {std::string(256, 'a'), false},
  };
  for (const auto& c : ids) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(ValidateMessageID(c.id).has_value(), c.valid);
  }
}

TEST(MessageTest, ComposedMessageLayout) {
  OutgoingMessage m;
  m.from = "alice@local.test";
  m.to = "bob@remote.test";
  m.subject = "Hello";
  m.body = "Line one\r\nLine two";
  m.date = base::Time::FromUnix(1765728720);
  m.message_id = "abc@mesh.test";
  // The whole text is compared, so field order, line ends and the single CR LF added after the
  // body are all fixed. The date is rendered in UTC.
  EXPECT_EQ(ComposeMessage(m),
            "From: alice@local.test\r\nTo: bob@remote.test\r\nSubject: Hello\r\n"
            "Date: Sun, 14 Dec 2025 16:12:00 +0000\r\nMessage-ID: <abc@mesh.test>\r\n"
            "Content-Type: text/plain; charset=UTF-8\r\n\r\nLine one\r\nLine two\r\n");
  m.html = true;
  // The same message is reused with only the flag changed, so just the content type line is looked
  // for.
  EXPECT_NE(ComposeMessage(m).find("Content-Type: text/html; charset=UTF-8\r\n"),
            std::string::npos);
}

}  // namespace
}  // namespace vt::mailadmin
