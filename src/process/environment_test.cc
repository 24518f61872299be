#include "process/environment.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <utility>

#include "testing/assert_ok.h"

namespace vt::process {
namespace {

TEST(EnvironmentTest, DeniedNames) {
  struct Case {
    std::string name;
    bool denied;
  };
  const Case cases[] = {{"PATH", true},
                        {"path", true},
                        {"Ld_Preload", true},
                        {"NODE_OPTIONS", true},
                        {"_JAVA_OPTIONS", true},
                        {"BASH_ENV", true},
                        {"LD_AUDIT", true},
                        {"PYTHONHOME", true},
                        {"PORT", false},
                        {"NODE_ENV", false},
                        {"PATHS", false},
                        {"DATABASE_URL", false},
                        // Names through which a value loads code at a program's start.
                        {"PYTHONUSERBASE", true},
                        {"GCONV_PATH", true},
                        {"PERL5LIB", true},
                        {"RUBYLIB", true},
                        {"PHPRC", true},
                        {"PHP_INI_SCAN_DIR", true},
                        {"NODE_REPL_EXTERNAL_MODULE", true},
                        {"PERLLIB", true},
                        {"JDK_JAVA_OPTIONS", true},
                        {"PHP_VERSION", false}};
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

TEST(EnvironmentTest, NamesMustBeIdentifiers) {
  struct Case {
    std::string name;
    std::string process_error;    // ValidateEnv, "" when accepted
    std::string container_error;  // ValidateContainerEnv, "" when accepted
  };
  const std::string denied = "is not allowed for security reasons";
  const std::string invalid = "is not valid";
  const Case cases[] = {
      {"PORT", "", ""},
      {"_private", "", ""},
      {"a1_B2", "", ""},
      {"PATH=/srv/app/bin:/usr/bin:", invalid, invalid},
      {"LD_PRELOAD=/srv/app/x.so:", invalid, invalid},
      {"HOME=/srv", invalid, invalid},
      {"=x", invalid, invalid},
      {"", invalid, invalid},
      {std::string("A\0B", 3), invalid, invalid},
      {"1ABC", invalid, ""},
      {"spring.profiles.active", invalid, ""},
      {"A-B", invalid, ""},
      {"A B", invalid, ""},
      {"\xc3\xa9T\xc3\xa9", invalid, ""},
      {"path", denied, denied},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::map<std::string, std::string> env = {{c.name, "x"}, {"PORT", "1"}};
    for (const auto& [got, want] : {std::pair{ValidateEnv(env), c.process_error},
                                    std::pair{ValidateContainerEnv(env), c.container_error}}) {
      if (want.empty()) {
        EXPECT_OK(got);
      } else {
        ASSERT_FALSE(got);
        EXPECT_NE(got.error().message().find(want), std::string::npos) << got.error().message();
      }
    }
  }
}

}  // namespace
}  // namespace vt::process
