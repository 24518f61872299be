/*
 * Table tests of the splitter: one pairs lines with the exact words expected, the other lists
 * lines whose quote never closes.
 */
#include "text/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/assert_ok.h"

namespace vt::text {
namespace {

TEST(SplitCommandLineTest, Words) {
  struct Case {
    std::string line;
    std::vector<std::string> want;
  };
  // Quoted and bare pieces that touch join into one word (a"b c"d gives ab cd). Shell operators
  // and $HOME come back as plain text, since nothing is expanded.
  const Case cases[] = {
      {"node server.js --port 3000", {"node", "server.js", "--port", "3000"}},
      {"  \t node   app.js\t ", {"node", "app.js"}},
      {" \t  ", {}},
      {"", {}},
      {"echo \"a b\" 'c d'", {"echo", "a b", "c d"}},
      {"echo \"\"", {"echo", ""}},
      {"echo ''", {"echo", ""}},
      {"a\"b c\"d", {"ab cd"}},
      {R"(echo "\" \\ \$ \` \n")", {"echo", R"(" \ $ ` \n)"}},
      {R"(a\ b \')", {"a b", "'"}},
      {R"('a\"b')", {R"(a\"b)"}},
      {"echo \"it's\"", {"echo", "it's"}},
      {R"(echo a\)", {"echo", R"(a\)"}},
      {R"(\)", {R"(\)"}},
      {"echo a\\\nb", {"echo", "a\nb"}},
      {"echo $HOME * | ; & >", {"echo", "$HOME", "*", "|", ";", "&", ">"}},
      {"echo \xff", {"echo", "\xEF\xBF\xBD"}},
      {"echo \"a\tb\nc\"", {"echo", "a\tb\nc"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto words = SplitCommandLine(c.line);
    ASSERT_OK(words);
    EXPECT_EQ(*words, c.want);
  }
}

TEST(SplitCommandLineTest, UnbalancedQuotes) {
  // In the third line the single quote is plain text inside the double quotes, so it is the double
  // quote that stays open.
  for (std::string_view line : {"echo \"abc", "echo 'abc", "echo \"a'b", "'"}) {
    SCOPED_TRACE(line);
    auto words = SplitCommandLine(line);
    ASSERT_FALSE(words);
    EXPECT_EQ(words.error().message(), "unbalanced quote in command");
  }
}

}  // namespace
}  // namespace vt::text
