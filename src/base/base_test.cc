/*
 * Pins down the exact behaviour of the base helpers: error passing and wrapping, time and duration
 * text, JSON writing and parsing, Base64, and string quoting and splitting. Most checks compare
 * whole output strings or messages, so a change in wording or number format shows up here as a
 * failure. The JSON tests also hold the parser to its limits on members and depth.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/result.h"
#include "base/strings.h"
#include "base/time.h"
#include "testing/assert_ok.h"

namespace vt::base {
namespace {

Result<int> Half(int v) {
  if (v % 2 != 0) return InvalidArgument("odd");
  return v / 2;
}

// Two fallible steps in a row, so a failure can come from either one: 8 gives 4 and then 2, while
// 6 gives 3 and fails in the second call.
Result<int> Quarter(int v) {
  VT_ASSIGN_OR_RETURN(int h, Half(v));
  VT_ASSIGN_OR_RETURN(int q, Half(h));
  return q;
}

// Uses VT_TRY on a Result whose value is not needed, inside a function that returns a Status.
// Check(2) fails because Half(2) is 1, which is odd.
Status Check(int v) {
  VT_TRY(Quarter(v));
  return Ok();
}

TEST(ResultTest, PropagatesAndWraps) {
  EXPECT_EQ(*Quarter(8), 2);
  auto r = Quarter(6);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), ErrorCode::kInvalidArgument);
  EXPECT_EQ(Wrap(r.error(), "divide").message(), "divide: odd");
  EXPECT_OK(Check(4));
  EXPECT_FALSE(Check(2).has_value());
}

// Wrapping adds text in front, the outermost context first, and leaves code and reason alone.
// Callers can therefore test for a timeout after several layers without searching the message.
TEST(ResultTest, ReasonSurvivesWrappingAndIgnoresText) {
  const Error timeout(ErrorCode::kUnavailable, "read 1.2.3.4:5: i/o timeout",
                      ErrorReason::kTimeout);
  const Error wrapped = Wrap(Wrap(timeout, "read request"), "serve");
  EXPECT_TRUE(IsTimeout(wrapped));
  EXPECT_EQ(wrapped.code(), ErrorCode::kUnavailable);
  EXPECT_EQ(wrapped.message(), "serve: read request: read 1.2.3.4:5: i/o timeout");
  EXPECT_FALSE(IsClosed(wrapped));
  // The same words without the reason are not a timeout.
  EXPECT_FALSE(IsTimeout(Unavailable(timeout.message())));

  // WithReason adds a reason to an existing error and keeps its code and message.
  const Error tagged = WithReason(AlreadyExists("name taken"), ErrorReason::kUniqueViolation);
  EXPECT_TRUE(IsUniqueViolation(tagged));
  EXPECT_EQ(tagged.code(), ErrorCode::kAlreadyExists);
  EXPECT_EQ(tagged.message(), "name taken");
  EXPECT_FALSE(IsNoRows(tagged));
  EXPECT_FALSE(IsBodyTooLarge(tagged));
}

// Each time is formatted and parsed back. A default Time is year 1, not the Unix epoch. Trailing
// zeros of the fraction are dropped: 500,000,000 ns is ".5" and 1,000 ns is ".000001". The last
// row is the leap day of 2000, a century year that is a leap year because 400 divides it.
TEST(TimeTest, FormatsRFC3339) {
  struct Case {
    Time t;
    std::string want;
  } cases[] = {
      {Time(), "0001-01-01T00:00:00Z"},
      {Time::FromUnix(0), "1970-01-01T00:00:00Z"},
      {Time::FromUnix(1765728720, 500'000'000), "2025-12-14T16:12:00.5Z"},
      {Time::FromUnix(1765728720, 123'456'789), "2025-12-14T16:12:00.123456789Z"},
      {Time::FromUnix(1765728720, 1'000), "2025-12-14T16:12:00.000001Z"},
      {Time::FromUnix(951782400), "2000-02-29T00:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatRFC3339Nano(c.t), c.want);
    auto back = ParseRFC3339(c.want);
    ASSERT_OK(back);
    EXPECT_EQ(*back, c.t);
  }
  EXPECT_TRUE(Time().IsZero());
  // 17:12 at +01:00 is 16:12 UTC, the same second as in the table above.
  auto off = ParseRFC3339("2025-12-14T17:12:00+01:00");
  ASSERT_OK(off);
  EXPECT_EQ(off->Unix(), 1765728720);
  // Refused for a day that February does not have; the next one for a blank in place of the "T".
  EXPECT_FALSE(ParseRFC3339("2025-02-30T00:00:00Z").has_value());
  EXPECT_FALSE(ParseRFC3339("2025-12-14 17:12:00Z").has_value());
}

TEST(TimeTest, MailDatesAreUTCWithANumericZone) {
  // The half second is dropped, as the mail format ends at whole seconds.
  EXPECT_EQ(FormatMailDate(Time::FromUnix(1765728720, 500'000'000)),
            "Sun, 14 Dec 2025 16:12:00 +0000");
  EXPECT_EQ(FormatMailDate(Time::FromUnix(951782400)), "Tue, 29 Feb 2000 00:00:00 +0000");
}

// Units below the largest one are written even when zero, so two minutes is "2m0s", while a
// duration under a second uses a smaller unit.
TEST(TimeTest, Durations) {
  using namespace std::chrono_literals;
  EXPECT_EQ(FormatDuration(0s), "0s");
  EXPECT_EQ(FormatDuration(1500ms), "1.5s");
  EXPECT_EQ(FormatDuration(2min), "2m0s");
  EXPECT_EQ(FormatDuration(1h), "1h0m0s");
  EXPECT_EQ(FormatDuration(250ms), "250ms");
}

// Members come out in the order they were added, "zeta" before "alpha", but those of the std::map
// follow its sorted keys. The markup characters <, > and & are escaped.
TEST(JsonTest, GoldenText) {
  Json record = Json::object();
  record["zeta"] = "<a>&b";
  record["alpha"] = 15.0;
  std::map<std::string, int> m = {{"username", 1}, {"user_id", 2}, {"role", 3}};
  record["map"] = m;
  // Covers both sides of the switch to exponents: 1e20 is written out in full and 1e21 is not,
  // while 0.1 stays decimal and 1e-7 does not.
  record["nums"] = {1e21, 1e-7, 0.1, 123456789.0, -2.5, 1e20};
  record["sep"] = "a\u2028b\u2029c";
  // The byte 0xff is not valid UTF-8 and is written as the replacement character U+FFFD instead of
  // failing the whole document.
  record["bad"] = std::string(
      "x\xff"
      "y");
  record["ctl"] = std::string("\x01\n\"\\", 4);
  auto text = WriteJSON(record);
  ASSERT_OK(text);
  EXPECT_EQ(
      *text,
      R"({"zeta":"\u003ca\u003e\u0026b","alpha":15,"map":{"role":3,"user_id":2,"username":1},)"
      R"("nums":[1e+21,1e-7,0.1,123456789,-2.5,100000000000000000000],)"
      R"("sep":"a\u2028b\u2029c","bad":"x\ufffdy","ctl":"\u0001\n\"\\"})");
  // JSON has no form for NaN, so writing it is an error. Binary values become Base64 text: "hi!"
  // is "aGkh".
  EXPECT_FALSE(WriteJSON(Json(std::nan(""))).has_value());
  EXPECT_EQ(*WriteJSON(Json::binary({'h', 'i', '!'})), "\"aGkh\"");
}

TEST(JsonTest, ParseAndFindMember) {
  auto doc = ParseJSON(R"({"UserName":"a","username":"b","Role":"r"})");
  ASSERT_OK(doc);
  // The exact name wins although "UserName" comes first. Without an exact match, case is ignored,
  // so "role" finds "Role".
  EXPECT_EQ(*FindMember(*doc, "username"), "b");
  EXPECT_EQ(*FindMember(*doc, "role"), "r");
  EXPECT_EQ(FindMember(*doc, "missing"), nullptr);
  // Text after the first complete value is an error, and so is empty input.
  EXPECT_FALSE(ParseJSON("{\"a\":1} x").has_value());
  EXPECT_FALSE(ParseJSON("").has_value());
}

TEST(JsonTest, ParsesEveryKindOfValueInOrder) {
  const std::string text =
      R"({"z":[1,-2,3.5,18446744073709551615,true,false,null,"s",{},[]],"a":{"b":{"c":[[{}]]}},)"
      R"("dup":1,"m":"x","dup":{"k":[2]}})";
  auto doc = ParseJSON(text);
  ASSERT_OK(doc);
  // A repeated name keeps its first place and its last value, as the library parser does.
  EXPECT_EQ(
      *WriteJSON(*doc),
      R"({"z":[1,-2,3.5,18446744073709551615,true,false,null,"s",{},[]],"a":{"b":{"c":[[{}]]}},)"
      R"("dup":{"k":[2]},"m":"x"})");
  EXPECT_EQ(*doc, Json::parse(text));
  // 18446744073709551615 is 2^64 - 1, which fits only an unsigned 64-bit integer; a signed or
  // floating-point value would not keep it exactly.
  EXPECT_TRUE((*doc)["z"][3].is_number_unsigned());
  EXPECT_EQ(*ParseJSON(" 7 "), Json(7));
  EXPECT_EQ(*ParseJSON("\"only\""), Json("only"));
}

// Offsets count from 1. The first text is 20 bytes long and ends inside a string, so the error is
// at byte 21, one past the end; in the second, the stray word starts at byte 24.
TEST(JsonTest, ParseErrorsNameTheOffsetNeverTheBytes) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {R"({"password":"hunter2)", "invalid JSON: syntax error at byte 21"},
      {R"({"password":"hunter2"} hunter3)", "invalid JSON: syntax error at byte 24"},
      {R"({"password":hunter2})", "invalid JSON: syntax error at byte 13"},
      {"{\"password\":\"hun\xfftr2\"}", "invalid JSON: syntax error at byte 17"},
      {"", "invalid JSON: syntax error at byte 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = ParseJSON(c.text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code(), ErrorCode::kInvalidArgument);
    EXPECT_EQ(r.error().message(), c.want);
    // "hun" begins the secret in the inputs that have one, so even a short excerpt of it in the
    // message would be caught.
    EXPECT_EQ(r.error().message().find("hun"), std::string::npos);
  }
}

TEST(JsonTest, ParseWorkIsBounded) {
  // Members: a cap per object, duplicates included, reached in linear time.
  auto object_of = [](size_t n, bool same_name) {
    // Builds {"k0":0,"k1":0,...}, or the name "a" repeated n times when same_name is set.
    std::string s = "{";
    for (size_t i = 0; i < n; ++i) {
      if (i > 0) s += ',';
      s += '"';
      s += same_name ? std::string("a") : "k" + std::to_string(i);
      s += "\":0";
    }
    return s + "}";
  };
  auto full = ParseJSON(object_of(kMaxJSONObjectMembers, false));
  ASSERT_OK(full);
  EXPECT_EQ(full->size(), kMaxJSONObjectMembers);
  for (bool same_name : {false, true}) {
    SCOPED_TRACE(same_name);
    // Sixteen times the cap. The time limit is there to catch a parser whose work grows with the
    // square of the member count, for example by searching earlier names for each new one.
    const std::string text = object_of(160000, same_name);
    const auto start = std::chrono::steady_clock::now();
    auto r = ParseJSON(text);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "invalid JSON: an object holds more than 10000 members");
  }
  // Many members spread over many objects are fine: the cap is per object.
  std::string many = "[";
  // Three objects, each filled to the cap, in one array.
  for (int i = 0; i < 3; ++i) many += (i ? "," : "") + object_of(kMaxJSONObjectMembers, false);
  EXPECT_OK(ParseJSON(many + "]"));

  // Depth.
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // The limit itself is accepted and one level more is refused. The last check opens about a
  // million arrays without closing them, which has to come back as an error and not use up the
  // stack.
  EXPECT_OK(ParseJSON(nested(kMaxJSONDepth)));
  auto deep = ParseJSON(nested(kMaxJSONDepth + 1));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().message(), "invalid JSON: nested deeper than 512 levels");
  EXPECT_FALSE(ParseJSON(std::string(1 << 20, '[')).has_value());
}

TEST(Base64Test, RoundTrip) {
  // Lengths 0 to 4 go through each padding case. The last string needs its explicit length,
  // because its first byte is zero and would otherwise end it.
  for (std::string s :
       std::vector<std::string>{"", "a", "ab", "abc", "abcd", std::string("\0\xff", 2)}) {
    EXPECT_EQ(*Base64Decode(Base64Encode(s)), s);
  }
  // Three characters without padding are not a full group of four.
  EXPECT_FALSE(Base64Decode("abc").has_value());
}

// A newline has a short escape, while the control byte 0x01 is written in hexadecimal.
TEST(StringsTest, Quote) {
  EXPECT_EQ(Quote("a\"b\n"), "\"a\\\"b\\n\"");
  EXPECT_EQ(Quote(std::string("\x01", 1)), "\"\\x01\"");
}

// Blanks at either end give no empty fields, and input of nothing but blanks gives an empty list.
// Vertical tab and form feed separate fields as well.
TEST(StringsTest, FieldsSplitOnRunsOfWhiteSpace) {
  struct Case {
    std::string_view in;
    std::vector<std::string_view> want;
  };
  const Case cases[] = {
      {"", {}},
      {" \t\n", {}},
      {"cpu  10 20", {"cpu", "10", "20"}},
      {"\tThreads:\t7\r\n", {"Threads:", "7"}},
      {"a\vb\fc", {"a", "b", "c"}},
  };
  for (const Case& c : cases) {
    // Quoted so that tabs and line ends can be seen in a failure message.
    SCOPED_TRACE(Quote(c.in));
    EXPECT_EQ(Fields(c.in), c.want);
  }
}

}  // namespace
}  // namespace vt::base
