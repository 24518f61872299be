#include "process/command.h"

#include <gtest/gtest.h>

#include "process/environment.h"
#include "testing/assert_ok.h"

namespace vt::process {
namespace {

TEST(SplitCommandTest, Words) {
  struct Case {
    std::string line;
    std::vector<std::string> want;
  };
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
    auto words = SplitCommand(c.line);
    ASSERT_OK(words);
    EXPECT_EQ(*words, c.want);
  }
}

TEST(SplitCommandTest, UnbalancedQuotes) {
  for (std::string_view line : {"echo \"abc", "echo 'abc", "echo \"a'b", "'"}) {
    SCOPED_TRACE(line);
    auto words = SplitCommand(line);
    ASSERT_FALSE(words);
    EXPECT_EQ(words.error().message(), "unbalanced quote in command");
  }
}

TEST(EnvironmentTest, DeniedNames) {
  struct Case {
    std::string name;
    bool denied;
  };
  const Case cases[] = {{"PATH", true},         {"path", true},          {"Ld_Preload", true},
                        {"NODE_OPTIONS", true}, {"_JAVA_OPTIONS", true}, {"BASH_ENV", true},
                        {"LD_AUDIT", true},     {"PYTHONHOME", true},    {"PORT", false},
                        {"NODE_ENV", false},    {"PATHS", false},        {"DATABASE_URL", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(IsDeniedEnvName(c.name), c.denied);
  }
  const base::Status st = ValidateEnv({{"PORT", "3000"}, {"Path", "/tmp"}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "environment variable 'Path' is not allowed for security reasons");
  EXPECT_OK(ValidateEnv({{"PORT", "3000"}}));
}

}  // namespace
}  // namespace vt::process
