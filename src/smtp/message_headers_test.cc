/*
 * Checks the header reader with tables of raw text and the results expected from it, refusals
 * included. The field, encoded word and mailbox tables run row by row under SCOPED_TRACE, so a
 * failure shows the input that caused it. A row marks its own refusal: by an error text in the
 * field table, by an empty result in the mailbox table. Parsed structs are copied into pairs
 * before the comparison, as HeaderField and Mailbox declare no equality operator.
 */
#include "smtp/message_headers.h"

#include <gtest/gtest.h>

namespace vt::smtp {
namespace {

// A literal with its NUL bytes kept.
template <size_t N>
std::string Bytes(const char (&s)[N]) {
  // N counts the literal's closing NUL, hence the minus one. Building the string from the pointer
  // alone would stop at the first NUL, and the rows about NUL bytes would lose what they test.
  return std::string(s, N - 1);
}

// CR LF and a lone LF both end a line here, and the empty line may end in either.
TEST(MessageHeadersTest, HeaderLinesStopAtTheBody) {
  EXPECT_EQ(HeaderLines("A: 1\r\nB: 2\n\r\nC: 3\r\n"),
            (std::vector<std::string_view>{"A: 1", "B: 2"}));
  // An empty first line means an empty header, so "A: 1" already belongs to the body.
  EXPECT_TRUE(HeaderLines("\r\nA: 1").empty());
}

TEST(MessageHeadersTest, FieldsAreUnfoldedAndBadLinesRefused) {
  using Fields = std::vector<std::pair<std::string, std::string>>;
  // Unfolding removes the line break alone: "one", "\ttwo" and "  three" join as " one\ttwo
  // three", with the blank after the colon kept too. Rows that leave out the error expect success.
  struct Case {
    std::string message;
    Fields want;  // empty with `error` set: refused
    std::string error;
  } cases[] = {
      {"From: a@x.test\r\nTo: b@x.test\r\n\r\nFrom: body@x.test\r\n",
       {{"From", " a@x.test"}, {"To", " b@x.test"}}},
      {"Subject: one\r\n\ttwo\r\n  three\nFrom : a@x.test\n\nX: body",
       {{"Subject", " one\ttwo  three"}, {"From", " a@x.test"}}},
      // A line that is no field is refused, whatever follows it.
      {"not a field\r\nFrom: a@x.test\r\n\r\n", {}, "header line is not a field"},
      {"Bad Name: x\r\nFrom: a@x.test\r\n\r\n", {}, "header line is not a field"},
      {"hello\r\n", {}, "header line is not a field"},
      {": no name\r\n\r\n", {}, "header line is not a field"},
      {"From\x0b: a@x.test\r\n\r\n", {}, "header line is not a field"},
      {"\x0b"
       "From: a@x.test\r\n\r\n",
       {},
       "header line is not a field"},
      {"\x0c"
       "From: a@x.test\r\n\r\n",
       {},
       "header line is not a field"},
      {"From: a@x.test\r\nX\xc3\xa4: 1\r\n\r\n", {}, "header line is not a field"},
      {"X-A: b\rFrom: alice@x.test\r\n\r\n", {}, "bare CR in the message header"},
      {"From: a@x.test\r\r\n\r\n", {}, "bare CR in the message header"},
      {Bytes("From: a@x.test\0\r\n\r\n"), {}, "NUL in the message header"},
      {" From: a@x.test\r\n\r\n", {}, "header continuation line without a field"},
      {"junk\r\n From: a@x.test\r\n\r\n", {}, "header line is not a field"},
      // Bare CR and NUL in the body are the body's business.
      {Bytes("A: 1\r\n\r\nx\ry\0z"), {{"A", " 1"}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.message);
    auto got = ParseHeaderFields(tc.message);
    if (!tc.error.empty()) {
      ASSERT_FALSE(got.has_value());
      // The exact text matters, as it tells which rule refused the line: "junk" before an indented
      // line must fail as a line that is no field, not as a stray continuation.
      EXPECT_EQ(got.error().message(), tc.error);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message();
    Fields fields;
    for (const auto& f : *got) fields.emplace_back(f.name, f.value);
    EXPECT_EQ(fields, tc.want);
  }
}

TEST(MessageHeadersTest, ReadableFieldsStopAtTheFirstRefusedLine) {
  // The literal is split after \x0b because a hex escape takes in all hex digits that follow, and
  // the F of "From" is one.
  auto got = ReadableHeaderFields(
      "A: 1\r\n\x0b"
      "From: x@y.test\r\nB: 2\r\n\r\n");
  // "B: 2" is sound but comes after the refused line, so it is not returned.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].name, "A");
  // The folded line belongs to A, which leaves two fields from three lines.
  EXPECT_EQ(ReadableHeaderFields("A: 1\r\n\tmore\r\nB: 2\r\n\r\n").size(), 2u);
}

// The submission check searches the decoded display name for an "@", so the lenient cases count as
// much as the sound ones. "=40" gives "@", "_" gives a space, and "=F6" stays the single byte F6
// whatever the charset. A "*" within base64 is skipped, and a cut-off "=4" is kept as text.
TEST(MessageHeadersTest, EncodedWordsAreDecoded) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"=?utf-8?b?YWxpY2VAYS50ZXN0?=", "alice@a.test"},
      {"=?UTF-8?Q?alice=40a.test?=", "alice@a.test"},
      {"x =?iso-8859-1?q?J=F6rg_S?= y", "x J\xf6rg S y"},
      {"=?utf-8?B?QQ==?==?utf-8?B?Qg==?=", "AB"},
      // What does not decode stays as written.
      {"=?utf-8?x?abc?=", "=?utf-8?x?abc?="},
      // Broken words decode as far as readers take them.
      {"=?utf-8?q?alice=40a.test=4?=", "alice@a.test=4"},
      {"=?utf-8?b?YWxp*Y2VAYS50ZXN0?=", "alice@a.test"},
      {"plain =? text", "plain =? text"},
      {"", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.text);
    EXPECT_EQ(DecodeEncodedWords(tc.text), tc.want);
  }
}

// Display names keep their encoded words, which are left to the caller to decode. Quotes around a
// local part go when it needs none ("a") and stay when it does ("a b"). In the rows with \" and \)
// the backslash escapes the closing mark, so the quoted string or comment never ends.
TEST(MessageHeadersTest, MailboxLists) {
  using Boxes = std::vector<std::pair<std::string, std::string>>;  // display name, address
  struct Case {
    std::string value;
    // Empty can stand for refusal because a value without a mailbox, such as "" or a lone comment,
    // is itself an error.
    Boxes want;  // empty: refused
  } cases[] = {
      {" a@x.test", {{"", "a@x.test"}}},
      {"a@x.test (Alice)", {{"", "a@x.test"}}},
      {"Alice <a@x.test>", {{"Alice", "a@x.test"}}},
      {"<a@x.test>", {{"", "a@x.test"}}},
      {"Alice J. Smith<a@x.test>", {{"Alice J. Smith", "a@x.test"}}},
      {"\"Smith, Alice <b@y.test>\" <a@x.test>", {{"Smith, Alice <b@y.test>", "a@x.test"}}},
      {"\"A \\\"q\\\" \\\\\" <a@x.test>", {{"A \"q\" \\", "a@x.test"}}},
      {"=?UTF-8?B?QWxpY2U=?= <a@x.test>", {{"=?UTF-8?B?QWxpY2U=?=", "a@x.test"}}},
      {"=?utf-8?q?J=C3=B6rg?= (nested (comment)) < a@x.test > (c)",
       {{"=?utf-8?q?J=C3=B6rg?=", "a@x.test"}}},
      {"\"a\"@x.test", {{"", "a@x.test"}}},
      {"\"a b\"@x.test", {{"", "\"a b\"@x.test"}}},
      {"J\xc3\xb6rg <j\xc3\xb6rg@x.test>", {{"J\xc3\xb6rg", "j\xc3\xb6rg@x.test"}}},
      {"a@x.test, B <b@y.test>", {{"", "a@x.test"}, {"B", "b@y.test"}}},
      // Refused: two addresses where one belongs, unclosed quotes and comments, and the rest
      // of what readers take apart in different ways.
      {"<alice@x.test> <bob@x.test>", {}},
      {"alice@x.test <bob@x.test>", {}},
      {"\"x\\\" <alice@x.test>", {}},
      {"(x\\) alice@x.test", {}},
      {"alice@x.test (unclosed", {}},
      {Bytes("alice@x.test\0"), {}},
      {"alice@x.test\r\n", {}},
      {"group: a@x.test;", {}},
      {"undisclosed-recipients:;", {}},
      {"<@relay.test:a@x.test>", {}},
      {"a@x.test,", {}},
      {", a@x.test", {}},
      {"", {}},
      {"  (only a comment)", {}},
      {"a @x.test", {}},
      {"a@x.test.", {}},
      {"a..b@x.test", {}},
      {"a@[127.0.0.1]", {}},
      {"Alice <a@x.test", {}},
      {"Alice a@x.test>", {}},
      {".Alice <a@x.test>", {}},
      {"nobody", {}},
      {"\"a\x01\"@x.test", {}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.value);
    auto got = ParseMailboxList(tc.value);
    // Only the refusal is checked here, not its wording.
    if (tc.want.empty()) {
      EXPECT_FALSE(got.has_value());
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message();
    Boxes boxes;
    for (const auto& b : *got) boxes.emplace_back(b.display_name, b.address);
    EXPECT_EQ(boxes, tc.want);
  }
}

}  // namespace
}  // namespace vt::smtp
