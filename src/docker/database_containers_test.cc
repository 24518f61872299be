/*
 * Checks the environment list for each engine, and runs the Redis start command through a real
 * shell. A stub script named redis-server stands in for the server and records its arguments and
 * standard input, so the quoting is tested as the shell performs it. The second test changes PATH
 * and other process-wide variables while it runs.
 */
#include "docker/database_containers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "testing/temp_dir.h"

namespace vt::docker {
namespace {

// The password "p w" holds a space to show that values go into the list without quoting. The
// comparison also fixes the order of the variables.
TEST(BuildDatabaseEnv, OrderAndNamesPerEngine) {
  struct Case {
    const char* type;
    std::vector<std::string> want;
  } cases[] = {
      {"postgresql", {"POSTGRES_USER=u", "POSTGRES_PASSWORD=p w", "POSTGRES_DB=d"}},
      {"mysql",
       {"MYSQL_ROOT_PASSWORD=p w", "MYSQL_DATABASE=d", "MYSQL_USER=u", "MYSQL_PASSWORD=p w"}},
      {"mariadb",
       {"MARIADB_ROOT_PASSWORD=p w", "MARIADB_DATABASE=d", "MARIADB_USER=u",
        "MARIADB_PASSWORD=p w"}},
      {"mongodb",
       {"MONGO_INITDB_ROOT_USERNAME=u", "MONGO_INITDB_ROOT_PASSWORD=p w",
        "MONGO_INITDB_DATABASE=d"}},
      {"redis", {"REDIS_PASSWORD=p w"}},
      {"other", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(BuildDatabaseEnv(c.type, "u", "p w", "d"), c.want);
  }
  EXPECT_TRUE(BuildDatabaseCommand("postgresql", "x").empty());
  EXPECT_TRUE(BuildDatabaseCommand("redis", "").empty());
}

// The Redis command run by a real shell against a redis-server that records its standard
// input: the password arrives whole in redis's quoting and never on a command line.
TEST(BuildDatabaseCommand, RedisPasswordReachesStandardInputQuoted) {
  testing::TempDir dir;
  const std::string fake = dir.Join("redis-server");
  {
    std::ofstream f(fake);
    // The stub writes its arguments to $VT_OUT.args and its standard input to $VT_OUT, so each can
    // be compared on its own.
    f << "#!/bin/sh\necho \"$*\" > \"$VT_OUT.args\"\ncat > \"$VT_OUT\"\n";
  }
  // The shell's exec can run the stub only if it has the execute bit.
  ASSERT_EQ(::chmod(fake.c_str(), 0755), 0);
  struct Case {
    const char* password;
    const char* config;
  } cases[] = {
      {"plain-Pass1!", "requirepass \"plain-Pass1!\"\n"},
      {"it's a \"pass\" \\ $HOME `x`", "requirepass \"it's a \\\"pass\\\" \\\\ $HOME `x`\"\n"},
  };
  const std::string old_path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  // Built once with a different password: the text depends only on the password being non-empty,
  // and the real value is read from the environment at run time.
  const std::string command = BuildDatabaseCommand("redis", "unused");
  EXPECT_EQ(command.find("unused"), std::string::npos);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.password);
    const std::string out = dir.Join("out");
    ASSERT_EQ(::setenv("REDIS_PASSWORD", c.password, 1), 0);
    ASSERT_EQ(::setenv("VT_OUT", out.c_str(), 1), 0);
    // The stub's directory comes first so that it is found before an installed redis-server; the
    // system directories supply sed and cat.
    const std::string path = dir.path() + ":/usr/bin:/bin";
    ASSERT_EQ(::setenv("PATH", path.c_str(), 1), 0);
    // The temporary stream closes at the end of this statement, so the script is complete on disk
    // before the shell reads it.
    std::ofstream(dir.Join("cmd")) << command;
    ASSERT_EQ(std::system(("/bin/sh " + dir.Join("cmd")).c_str()), 0);
    std::stringstream got, args;
    got << std::ifstream(out).rdbuf();
    args << std::ifstream(out + ".args").rdbuf();
    EXPECT_EQ(got.str(), c.config);
    EXPECT_EQ(args.str(), "-\n");
  }
  ::unsetenv("REDIS_PASSWORD");
  ::setenv("PATH", old_path.c_str(), 1);
}

}  // namespace
}  // namespace vt::docker
